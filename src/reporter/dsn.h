// Where error reports go: the project address (DSN) of a Sentry-kind service,
// its envelope URL and auth header, and the built-in DSN. No I/O and no HTTP
// code: this is all the wrapper needs at start (it checks the DSN before any
// report exists). Plain values; safe to share between threads.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace evr::reporter {

// Built-in DSN of the project's error reports (daemon and wrapper alike), and
// the environment variable that replaces it when set.
inline constexpr char kDefaultDSN[] = "https://3f6d2a9c8e1b4f07a5c2d9e8b1f4a6c3@reports.castellan.invalid/4";
inline constexpr char kDSNEnv[] = "EVR_SENTRY_DSN";
// kDefaultDSN, or the value of EVR_SENTRY_DSN when that is set.
std::string DefaultDSN();

// Client name sent in the auth header and the envelope's sdk record.
inline constexpr char kSDKName[] = "evr.reporter";

// {scheme}://{key}[:{secret}]@{host}[:{port}]{path}/{project}
struct DSN {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret;  // optional; empty when absent
  std::string host;
  int port = 0;        // 0 = the scheme's default
  std::string path;    // "" or "/sub/path" (no trailing slash)
  std::string project_id;

  // Fails with "invalid DSN ...: <reason>" on a malformed text.
  static Error Parse(std::string_view text, DSN* out);
  // {scheme}://{host}[:{port}]{path}/api/{project}/envelope/
  std::string EnvelopeURL() const;
  // Value of the X-Sentry-Auth header.
  std::string AuthHeader() const;
};

}  // namespace evr::reporter
