#include "fleet/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "config/flagset.h"
#include "core/paths.h"
#include "core/redact.h"

namespace evr::fleet {

namespace {

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The trimmed value of key, or def when unset or blank.
std::string Env(const char* key, std::string_view def) {
  const char* v = std::getenv(key);
  std::string t = v ? Trim(v) : "";
  return t.empty() ? std::string(def) : t;
}

std::string ParseProblem(const char* key, std::string_view value, std::string_view type, std::string_view why,
                         std::string_view def) {
  return fmt::format("failed to parse {}: converting '{}' to type {}: {}; using {}", key, value, type, why, def);
}

// A positive decimal integer setting.
int64_t PositiveInt(const char* key, int64_t def, std::vector<std::string>& problems) {
  const std::string s = Env(key, "");
  if (s.empty()) return def;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || end == s.c_str()) {
    problems.push_back(ParseProblem(key, s, "int", "invalid syntax", std::to_string(def)));
    return def;
  }
  if (errno == ERANGE || v <= 0) {
    problems.push_back(ParseProblem(key, s, "int", "not a positive number", std::to_string(def)));
    return def;
  }
  return v;
}

// A duration setting of at least min (zero allowed when zero_ok).
Duration DurationSetting(const char* key, Duration def, Duration min, bool zero_ok, std::vector<std::string>& problems) {
  const std::string s = Env(key, "");
  if (s.empty()) return def;
  const std::string shown = config::FormatDuration(def);
  auto d = config::ParseDuration(s);
  if (!d.ok()) {
    problems.push_back(ParseProblem(key, s, "duration", d.error().Message(), shown));
    return def;
  }
  if (zero_ok && *d == Duration::zero()) return *d;
  if (*d < min) {
    problems.push_back(ParseProblem(key, s, "duration",
                                    fmt::format("{} is the least {}", config::FormatDuration(min),
                                                zero_ok ? "(or 0 to turn it off)" : "the server takes"),
                                    shown));
    return def;
  }
  return *d;
}

bool TokenChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }
bool KeptInToken(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

std::string ReadSmallFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "re")) {
    char buf[256];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    out.assign(buf, n);
    std::fclose(f);
  }
  return Trim(out);
}

// A subject prefix: one or more tokens of letters, digits, '-' and '_'
// joined by '.'.
bool ValidPrefix(std::string_view p) {
  if (p.empty() || p.front() == '.' || p.back() == '.') return false;
  char prev = '.';
  for (char c : p) {
    if (c == '.' && prev == '.') return false;
    if (c != '.' && !TokenChar(c)) return false;
    prev = c;
  }
  return true;
}

bool ValidStreamName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c == '.' || c == '*' || c == '>' || c == '/' || c == '\\' || std::isspace(static_cast<unsigned char>(c)) ||
        !std::isprint(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::vector<std::string_view> Tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

bool Enabled() { return !Env(kURLEnv, "").empty(); }

Error CheckServerURL(std::string_view url) {
  const auto bad = [&](std::string_view why) {
    return Error::New(fmt::format("unparsable URL {:?}: {}", RedactURL(url), why));
  };
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return bad("no scheme (nats:// or tls://)");
  const std::string_view scheme = url.substr(0, sep);
  if (scheme != "nats" && scheme != "tls") return bad(fmt::format("scheme {:?} is neither nats nor tls", scheme));
  std::string_view rest = url.substr(sep + 3);
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos) return bad("a server URL has no path");
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed '[' in the host");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after the host");
      port = after.substr(1);
      if (port.empty()) return bad("empty port");
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return bad("empty port");
  }
  if (host.empty()) return bad("no host");
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != ':') {
      return bad(fmt::format("character {:?} in the host", c));
    }
  }
  if (!port.empty()) {
    int v = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || v > 65535) return bad(fmt::format("port {:?}", port));
      v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return bad(fmt::format("port {:?}", port));
  }
  return {};
}

std::string RedactURL(std::string_view url) { return MaskURL(url); }

std::string HostToken(std::string_view host) {
  if (host.empty()) return "_";
  std::string out;
  out.reserve(host.size());
  for (char c : host) {
    if (KeptInToken(c)) {
      out += c;
    } else {
      out += fmt::format("_{:02x}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::optional<std::string> HostFromToken(std::string_view token) {
  if (token == "_") return std::string();
  std::string out;
  for (size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (KeptInToken(c)) {
      out += c;
      continue;
    }
    if (c != '_' || i + 2 >= token.size()) return std::nullopt;
    unsigned v = 0;
    for (char h : token.substr(i + 1, 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(h)) || std::isupper(static_cast<unsigned char>(h))) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : h - 'a' + 10);
    }
    // Only bytes HostToken escapes.
    if (KeptInToken(static_cast<char>(v))) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out.empty() ? std::nullopt : std::optional<std::string>(out);
}

Duration PhaseOf(std::string_view id, Duration period) {
  if (period <= Duration::zero()) return Duration::zero();
  // FNV-1a over the ID, then a finaliser that spreads nearby IDs apart.
  uint64_t h = 1469598103934665603ULL;
  for (char c : id) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(period).count();
  return ms > 0 ? std::chrono::milliseconds(static_cast<int64_t>(h % static_cast<uint64_t>(ms))) : Duration::zero();
}

ModeCheck CheckMode(const std::string& path) {
  ModeCheck m;
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return m;
  m.exists = true;
  m.mode = st.st_mode & 07777;
  m.others_read = (st.st_mode & S_IROTH) != 0;
  return m;
}

std::string Subject(std::string_view prefix, std::string_view method, std::string_view host_token) {
  std::string m(method);
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format("{}.{}.{}", prefix, m, host_token);
}

bool FilterTakes(std::string_view filter, std::string_view subject) {
  const auto f = Tokens(filter);
  const auto s = Tokens(subject);
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == ">") return i < s.size();
    if (i >= s.size()) return false;
    if (f[i] != "*" && f[i] != s[i]) return false;
  }
  return f.size() == s.size();
}

Settings LoadSettings(std::vector<std::string>& problems) {
  Settings s;
  const std::string urls = Env(kURLEnv, "");
  size_t start = 0;
  while (start <= urls.size()) {
    size_t comma = urls.find(',', start);
    std::string one = Trim(std::string_view(urls).substr(start, comma == std::string::npos ? std::string::npos
                                                                                            : comma - start));
    if (!one.empty()) {
      if (Error err = CheckServerURL(one); err && s.url_error.empty()) s.url_error = err.Message();
      s.servers.push_back(std::move(one));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (s.servers.empty() && s.url_error.empty()) s.url_error = "no server URL";

  s.subject_prefix = Env(kSubjectPrefixEnv, kDefaultSubjectPrefix);
  if (!ValidPrefix(s.subject_prefix)) {
    problems.push_back(fmt::format("{} {:?} is not a subject prefix (tokens of letters, digits, '-' and '_' joined by "
                                   "'.'); using {}",
                                   kSubjectPrefixEnv, s.subject_prefix, kDefaultSubjectPrefix));
    s.subject_prefix = kDefaultSubjectPrefix;
  }
  s.stream = Env(kStreamEnv, kDefaultStream);
  if (!ValidStreamName(s.stream)) {
    problems.push_back(fmt::format("{} {:?} is not a stream name; using {}", kStreamEnv, s.stream, kDefaultStream));
    s.stream = kDefaultStream;
  }
  s.replicas = PositiveInt(kReplicasEnv, kDefaultReplicas, problems);
  if (s.replicas > 5) {
    problems.push_back(fmt::format("{} {} is more than 5 replicas; using 5", kReplicasEnv, s.replicas));
    s.replicas = 5;
  }
  s.duplicate_window =
      DurationSetting(kDuplicateWindowEnv, kDefaultDuplicateWindow, kMinDuplicateWindow, false, problems);
  s.max_age = DurationSetting(kMaxAgeEnv, kDefaultMaxAge, std::chrono::minutes(1), true, problems);
  if (s.max_age > Duration::zero() && s.duplicate_window > s.max_age) {
    problems.push_back(fmt::format("{} {} is longer than {} {}: the server refuses that; using {}",
                                   kDuplicateWindowEnv, config::FormatDuration(s.duplicate_window), kMaxAgeEnv,
                                   config::FormatDuration(s.max_age), config::FormatDuration(s.max_age)));
    s.duplicate_window = s.max_age;
  }
  if (std::string b = Env(kMaxBytesEnv, ""); b == "-1") {
    s.max_bytes = -1;
  } else {
    s.max_bytes = PositiveInt(kMaxBytesEnv, kDefaultMaxBytes, problems);
  }
  s.connect_timeout =
      DurationSetting(kConnectTimeoutEnv, kDefaultConnectTimeout, std::chrono::milliseconds(100), false, problems);
  s.ack_wait = DurationSetting(kAckWaitEnv, kDefaultAckWait, std::chrono::milliseconds(100), false, problems);
  s.retry_max = DurationSetting(kRetryMaxEnv, kDefaultRetryMax, std::chrono::milliseconds(250), false, problems);
  s.spread = DurationSetting(kSpreadEnv, kDefaultSpread, std::chrono::seconds(1), true, problems);
  s.rebalance = DurationSetting(kRebalanceEnv, kDefaultRebalance, std::chrono::minutes(1), true, problems);
  s.in_flight = PositiveInt(kInFlightEnv, kDefaultInFlight, problems);
  if (s.in_flight > 4096) {
    problems.push_back(fmt::format("{} {} is more than 4096; using 4096", kInFlightEnv, s.in_flight));
    s.in_flight = 4096;
  }
  s.creds = Env(kCredsEnv, "");
  s.ca = Env(kCAEnv, "");
  s.cert = Env(kCertEnv, "");
  s.key = Env(kKeyEnv, "");
  if (s.cert.empty() != s.key.empty()) {
    problems.push_back(fmt::format("{} and {} go together: a client certificate needs its key; "
                                   "connecting without a client certificate",
                                   kCertEnv, kKeyEnv));
    s.cert.clear();
    s.key.clear();
  }
  // Any TLS setting makes TLS a requirement for every server of the list: a
  // server that does not offer it never sees the credentials.
  s.tls = !s.ca.empty() || !s.cert.empty();
  for (const std::string& u : s.servers) s.tls = s.tls || u.rfind("tls://", 0) == 0;
  s.outbox_max = PositiveInt(kOutboxMaxEnv, kDefaultOutboxMax, problems);
  s.outbox_dir = RootPath(kOutboxDir);
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  s.hostname = name;
  s.host = HostToken(name);
  // The machine ID below EVENTRELAY_ROOT when there is one (a simulated host
  // of its own), otherwise the host's.
  s.host_id = ReadSmallFile(RootPath(kMachineIDFile));
  if (s.host_id.empty()) s.host_id = ReadSmallFile(kMachineIDFile);
  return s;
}

}  // namespace evr::fleet
