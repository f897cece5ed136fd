// Settings of the fleet delivery path (the EVENTRELAY_NATS_* environment
// variables), the subjects a payload is published on and the checks of
// server URLs. Everything here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"

namespace evr::fleet {

inline constexpr char kURLEnv[] = "EVENTRELAY_NATS_URL";
inline constexpr char kSubjectPrefixEnv[] = "EVENTRELAY_NATS_SUBJECT_PREFIX";
inline constexpr char kStreamEnv[] = "EVENTRELAY_NATS_STREAM";
inline constexpr char kReplicasEnv[] = "EVENTRELAY_NATS_REPLICAS";
inline constexpr char kDuplicateWindowEnv[] = "EVENTRELAY_NATS_DUPLICATE_WINDOW";
inline constexpr char kCredsEnv[] = "EVENTRELAY_NATS_CREDS";
inline constexpr char kCAEnv[] = "EVENTRELAY_NATS_CA";
inline constexpr char kOutboxMaxEnv[] = "EVENTRELAY_NATS_OUTBOX_MAX";

inline constexpr char kDefaultSubjectPrefix[] = "eventrelay";
inline constexpr char kDefaultStream[] = "EVENTRELAY";
inline constexpr int64_t kDefaultReplicas = 1;
inline constexpr Duration kDefaultDuplicateWindow = std::chrono::hours(1);
inline constexpr int64_t kDefaultOutboxMax = 64 << 20;  // bytes
// The outbox, below EVENTRELAY_ROOT. Not below /var/lib/eventrelay: the
// accounting reports remove that directory whole after each report.
inline constexpr char kOutboxDir[] = "/var/spool/eventrelay/nats-outbox";

struct Settings {
  std::vector<std::string> servers;  // as given, each checked by CheckServerURL
  std::string url_error;             // why a URL is unusable; empty when all are usable
  std::string subject_prefix = kDefaultSubjectPrefix;
  std::string stream = kDefaultStream;
  int64_t replicas = kDefaultReplicas;
  Duration duplicate_window = kDefaultDuplicateWindow;
  std::string creds;  // path of a .creds file, or empty
  std::string ca;     // path of a PEM CA file for tls:// servers, or empty
  int64_t outbox_max = kDefaultOutboxMax;
  std::string outbox_dir;
  std::string host;  // the host's subject token
};

// Whether EVENTRELAY_NATS_URL is set to something other than blanks.
bool Enabled();

// Reads the settings. A value that does not parse is reported in problems
// (one text per setting) and its default is used; an unusable URL is kept
// in url_error, so that the daemon runs on and keeps its payloads.
Settings LoadSettings(std::vector<std::string>& problems);

// Checks one server URL: scheme nats:// or tls://, optional user[:password]@,
// a host and an optional port 1..65535, nothing after. The error names the URL
// without its password.
Error CheckServerURL(std::string_view url);

// The URL with any password replaced by "xxxxx", for log lines.
std::string RedactURL(std::string_view url);

// The host name as a subject token: every character other than letters,
// digits, '-' and '_' becomes '_' (an empty name gives "_").
std::string HostToken(std::string_view host);

// "<prefix>.<method in lower case>.<host token>".
std::string Subject(std::string_view prefix, std::string_view method, std::string_view host_token);

// Whether the subject filter (tokens split by '.', '*' one token, '>' one or
// more trailing tokens) matches the literal subject.
bool FilterTakes(std::string_view filter, std::string_view subject);

}  // namespace evr::fleet
