/*
 * Reads the host's release files into a key-value map and decides from it, and from a check for
 * the systemd directory, whether cgroup accounting may start. IsDistroSupported fetches the facts
 * through the hooks and hands them to DistroSupported, which depends on its arguments alone. The
 * default release hook goes through OSRelease, so the files are read once per process.
 */
#include "utils/release.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/strings.h"
#include "logger/logger.h"

namespace evr::utils {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Sets out only on success. An empty file counts as read, so an empty os-release yields an empty
// map and system-release is not tried.
bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

}  // namespace

ReleaseMap ParseOSRelease(std::string_view text) {
  ReleaseMap m;
  ForEachLine(text, [&](std::string_view raw) {
    if (raw.size() >= kMaxLine) return false;  // an overlong line ends the reading
    std::string_view line = TrimSpace(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // The views point into text; the map takes copies because ReadReleaseInfo returns it after its
    // own text is gone.
    m[std::string(key)] = std::string(value);
    return true;
  });
  return m;
}

bool ParseSystemRelease(std::string_view text, ReleaseMap& out) {
  // "CentOS release 6.9 (Final)" gives "CentOS" and "6": the digits stop at the dot.
  static const std::regex re(R"(^\s*(\S+).*release\s*(\d+))");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(text.begin(), text.end(), match, re)) return false;
  out["ID"] = Lower(match[1].str());
  out["VERSION_ID"] = match[2].str();
  return true;
}

ReleaseMap ReadReleaseInfo(const std::string& root, std::FILE* out) {
  std::string text;
  if (ReadWhole(root + kOSReleasePath, text)) return ParseOSRelease(text);
  ReleaseMap m;
  if (ReadWhole(root + kSystemReleasePath, text)) {
    // A file that was read but does not match leaves m empty, without the message below.
    ParseSystemRelease(text, m);
    return m;
  }
  if (out) {
    std::fprintf(out, "no release info found in any of [%s, %s]\n", kOSReleasePath, kSystemReleasePath);
    std::fflush(out);
  }
  return m;
}

const ReleaseMap& OSRelease() {
  static const ReleaseMap release = ReadReleaseInfo();
  return release;
}

bool SystemdRunning(const std::string& root) {
  struct stat st {};
  std::string path = root + kSystemdMarkerPath;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DistroSupported(const ReleaseMap& release, bool systemd) {
  if (!systemd) {
    logger::S().Warn("Cant start cgroups accounting - no systemd");
    return false;
  }
  auto get = [&](const char* k) {
    auto it = release.find(k);
    return it == release.end() ? std::string() : Lower(it->second);
  };
  std::string id = get("ID");
  std::string version = get("VERSION_ID");
  // Only the first character counts: "6.10" matches, "16" does not. A missing key reads as empty,
  // and front() must not be called on an empty string.
  if ((id == "centos" || id == "tessera") && !version.empty() && version.front() == '6') {
    logger::S().Warn("Cant start cgroups accounting - os not supported");
    return false;
  }
  return true;
}

DistroCheckHooks& DistroHooks() {
  static DistroCheckHooks hooks{
      [] { return SystemdRunning(); },
      [] { return OSRelease(); },
  };
  return hooks;
}

bool IsDistroSupported() {
  DistroCheckHooks& h = DistroHooks();
  // Returns before the release hook is called; the empty map is never looked at.
  if (!h.systemd()) return DistroSupported({}, false);
  return DistroSupported(h.release(), true);
}

}  // namespace evr::utils
