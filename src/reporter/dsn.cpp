/*
 * Chooses the DSN text, splits it into its parts and builds the envelope URL and auth header from
 * them. Parse fills a local value and moves it to the caller only after the last check, so a
 * failed parse leaves the caller's DSN as it was. The two builders check nothing themselves and
 * rely on a value that Parse accepted.
 */
#include "reporter/dsn.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "core/version.h"

namespace evr::reporter {

std::string DefaultDSN() {
  const char* v = std::getenv(kDSNEnv);
  return v ? std::string(v) : std::string(kDefaultDSN);
}

namespace {

Error DSNError(std::string_view reason) { return Error::New(fmt::format("invalid DSN: {}", reason)); }

// An empty text does not count as digits. The unsigned char parameter matters because isdigit is
// undefined for negative values.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

Error DSN::Parse(std::string_view text, DSN* out) {
  // The key is a credential: messages name the faulty part, never the text.
  DSN d;
  size_t p = text.find("://");
  if (p == std::string_view::npos) return DSNError("missing scheme");
  d.scheme = std::string(text.substr(0, p));
  if (d.scheme != "http" && d.scheme != "https") return DSNError(fmt::format("unsupported scheme {:?}", d.scheme));
  std::string_view rest = text.substr(p + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return DSNError("query or fragment not allowed");
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The last '@' ends the user part, so an earlier one stays in the key or secret.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return DSNError("missing public key");
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  size_t colon = userinfo.find(':');
  d.public_key = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) d.secret = std::string(userinfo.substr(colon + 1));
  if (d.public_key.empty()) return DSNError("missing public key");
  if (hostport.empty()) return DSNError("missing host");
  std::string_view host = hostport, port;
  // The brackets stay part of the host, since its own colons would otherwise run into the port:
  // "[::1]:9000" gives host "[::1]" and port "9000".
  if (hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return DSNError("unterminated IPv6 host");
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return DSNError("malformed host");
      port = after.substr(1);
      if (port.empty()) return DSNError("empty port");
    }
  } else {
    size_t c = hostport.rfind(':');
    if (c != std::string_view::npos) {
      host = hostport.substr(0, c);
      port = hostport.substr(c + 1);
      if (port.empty()) return DSNError("empty port");
    }
  }
  if (host.empty() || host == "[]") return DSNError("missing host");
  for (unsigned char c : host) {
    if (std::isspace(c) || c < 0x20 || c == '/' || c == '\\') return DSNError("malformed host");
  }
  d.host = std::string(host);
  if (!port.empty()) {
    // At most five digits keeps stoi from overflowing; 99999 gets past this check and fails the
    // range check.
    if (!AllDigits(port) || port.size() > 5) return DSNError("port is not a number");
    int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return DSNError("port out of range");
    d.port = n;
  }
  if (path.empty() || path == "/") return DSNError("missing project id");
  // The last segment is the project: "/sub/path/4" gives path "/sub/path" and project "4", while
  // "/4" leaves the path empty. A trailing slash leaves no project and is refused.
  size_t last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (d.project_id.empty()) return DSNError("missing project id");
  if (!AllDigits(d.project_id)) return DSNError("project id is not a number");
  for (unsigned char c : d.path) {
    if (std::isspace(c) || c < 0x20) return DSNError("malformed path");
  }
  *out = std::move(d);
  return {};
}

std::string DSN::EnvelopeURL() const {
  std::string url = scheme + "://" + host;
  if (port != 0) url += ":" + std::to_string(port);
  // path has no trailing slash, so "/sub" and project 4 join to "/sub/api/4/envelope/".
  url += path + "/api/" + project_id + "/envelope/";
  return url;
}

std::string DSN::AuthHeader() const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", kSDKName,
                              kBuildVersion, public_key);
  // The result carries the key and perhaps the secret, so keep it out of logs and messages.
  if (!secret.empty()) h += ", sentry_secret=" + secret;
  return h;
}

}  // namespace evr::reporter
