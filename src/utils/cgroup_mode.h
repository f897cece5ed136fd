// Detection of the host's cgroup hierarchy layout through statfs. Shared by
// the daemon's accounting and the command wrapper. Safe from any thread.
//
// Public interface:
//   enum class CgroupMode : int { kUnavailable = 0, kLegacy = 1, kHybrid = 2, kUnified = 3 };
//   CgroupMode DetectCgroupMode(const std::string& mount = "/sys/fs/cgroup");  // no cache, no log
//   CgroupMode GetCgroupsVersion();  // "/sys/fs/cgroup", detected once, logs the mode at debug level
//   const char* CgroupModeName(CgroupMode m);
#pragma once

#include <string>

namespace evr::utils {

inline constexpr char kCgroupMount[] = "/sys/fs/cgroup";
inline constexpr long kCgroup2SuperMagic = 0x63677270;

enum class CgroupMode : int {
  kUnavailable = 0,  // statfs of the mount failed
  kLegacy = 1,       // v1 hierarchies only
  kHybrid = 2,       // v1 hierarchies plus cgroup2 at <mount>/unified
  kUnified = 3,      // cgroup2 at the mount itself
};

// One statfs of mount (and of mount + "/unified" when the mount is not cgroup2).
CgroupMode DetectCgroupMode(const std::string& mount = kCgroupMount);

// The host's mode, detected on the first call and remembered. Every call logs
// at debug level: "Cgroups v1 mode: 1|2", "Cgroups v2 mode" or
// "Cgroups unsupported mode".
CgroupMode GetCgroupsVersion();

const char* CgroupModeName(CgroupMode m);

}  // namespace evr::utils
