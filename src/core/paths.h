// Relocatable paths: every fixed path the programs own is resolved below the
// directory named by EVENTRELAY_ROOT (default "/"). Host facts (/proc, /sys,
// /etc/os-release, /run/systemd/system) are not resolved through this.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

namespace evr {

// RootPath("/etc/castellan/eventrelay.conf") with EVENTRELAY_ROOT=/tmp/sb gives
// "/tmp/sb/etc/castellan/eventrelay.conf"; unset or "/" leaves it unchanged.
inline std::string RootPath(std::string_view absolute) {
  const char* root = std::getenv("EVENTRELAY_ROOT");
  std::string r = root ? root : "";
  while (!r.empty() && r.back() == '/') r.pop_back();
  if (r.empty()) return std::string(absolute);
  return r + std::string(absolute);
}

// The directory holding the running program's executable, where its loadable
// modules are found relative to; "." when it can't be read.
inline std::string ProgramDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

}  // namespace evr
