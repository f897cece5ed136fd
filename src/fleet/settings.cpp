#include "fleet/settings.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "config/flagset.h"
#include "core/paths.h"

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

bool TokenChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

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

std::string RedactURL(std::string_view url) {
  size_t sep = url.find("://");
  size_t at = url.rfind('@');
  if (sep == std::string_view::npos || at == std::string_view::npos || at < sep) return std::string(url);
  size_t colon = url.find(':', sep + 3);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return fmt::format("{}:xxxxx{}", url.substr(0, colon), url.substr(at));
}

std::string HostToken(std::string_view host) {
  std::string out(host);
  for (char& c : out) {
    if (!TokenChar(c)) c = '_';
  }
  return out.empty() ? "_" : out;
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
  if (std::string w = Env(kDuplicateWindowEnv, ""); !w.empty()) {
    auto d = config::ParseDuration(w);
    if (!d.ok()) {
      problems.push_back(ParseProblem(kDuplicateWindowEnv, w, "duration", d.error().Message(), "1h0m0s"));
    } else if (*d <= Duration::zero()) {
      problems.push_back(ParseProblem(kDuplicateWindowEnv, w, "duration", "not positive", "1h0m0s"));
    } else {
      s.duplicate_window = *d;
    }
  }
  s.creds = Env(kCredsEnv, "");
  s.ca = Env(kCAEnv, "");
  s.outbox_max = PositiveInt(kOutboxMaxEnv, kDefaultOutboxMax, problems);
  s.outbox_dir = RootPath(kOutboxDir);
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  s.host = HostToken(name);
  return s;
}

}  // namespace evr::fleet
