// Host facts that decide whether cgroup accounting may run: the release map
// read from the host's release files, the systemd marker and IsDistroSupported.
// Shared by the daemon and the command wrapper. Safe from any thread.
//
// Public interface (used by the daemon's start-up and by the wrapper):
//   using ReleaseMap = std::map<std::string, std::string>;
//   ReleaseMap ParseOSRelease(std::string_view text);
//   bool ParseSystemRelease(std::string_view text, ReleaseMap& out);
//   ReleaseMap ReadReleaseInfo(const std::string& root = "", std::FILE* out = stdout);
//   const ReleaseMap& OSRelease();                       // read once per process
//   bool SystemdRunning(const std::string& root = "");    // lstat(root + "/run/systemd/system") is a dir
//   bool DistroSupported(const ReleaseMap& release, bool systemd);  // the decision, logs its warning
//   bool IsDistroSupported();                            // DistroSupported through DistroHooks()
//   struct DistroCheckHooks { std::function<bool()> systemd; std::function<ReleaseMap()> release; };
//   DistroCheckHooks& DistroHooks();                     // replaceable (tests), start-up thread only
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace evr::utils {

inline constexpr char kOSReleasePath[] = "/etc/os-release";
inline constexpr char kSystemReleasePath[] = "/etc/system-release";
inline constexpr char kSystemdMarkerPath[] = "/run/systemd/system";

// Key and value as written in the release file (keys are case-sensitive).
using ReleaseMap = std::map<std::string, std::string>;

// os-release text: trimmed lines split at the first "="; lines without "="
// are skipped; leading and trailing double quotes are removed from values; a
// later key overwrites an earlier one. Reading stops at a line longer than 64 KiB.
ReleaseMap ParseOSRelease(std::string_view text);

// system-release text ("CentOS release 6.9 (Final)"): on a match sets "ID"
// (lower case) and "VERSION_ID" (the major number) and returns true.
bool ParseSystemRelease(std::string_view text, ReleaseMap& out);

// Reads root + "/etc/os-release", else root + "/etc/system-release". When
// neither can be read, prints "no release info found in any of [...]" to out
// and returns an empty map. root "" is the host.
ReleaseMap ReadReleaseInfo(const std::string& root = "", std::FILE* out = stdout);

// The host's release map, read on first use and kept for the process.
const ReleaseMap& OSRelease();

// Whether root + "/run/systemd/system" exists and is a directory (a symbolic
// link at that path is not followed and does not count).
bool SystemdRunning(const std::string& root = "");

// The support decision: false (with the warning "Cant start cgroups
// accounting - no systemd") without systemd, whatever the release says; false
// (warning "... - os not supported") for ID centos or tessera (any case) with a
// version beginning with "6"; true otherwise.
bool DistroSupported(const ReleaseMap& release, bool systemd);

// Where IsDistroSupported gets its facts. Defaults: SystemdRunning() and
// OSRelease(). Replace only before other threads use them.
struct DistroCheckHooks {
  std::function<bool()> systemd;
  std::function<ReleaseMap()> release;
};
DistroCheckHooks& DistroHooks();

// Whether cgroup accounting may run on this host. The release files are not
// consulted when systemd is absent.
bool IsDistroSupported();

}  // namespace evr::utils
