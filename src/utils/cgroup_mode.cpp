/*
 * Classifies the cgroup layout by asking statfs for the filesystem type, first at the mount and
 * then, if that is not cgroup2, at its "unified" subdirectory. GetCgroupsVersion puts a cached
 * result and logging on top.
 */
#include "utils/cgroup_mode.h"

#include <sys/vfs.h>

#include "logger/logger.h"

namespace evr::utils {
namespace {

bool IsCgroup2(const std::string& path, bool& ok) {
  struct statfs st {};
  // ok tells a failed statfs apart from a mount of another type, which both return false.
  ok = ::statfs(path.c_str(), &st) == 0;
  return ok && static_cast<long>(st.f_type) == kCgroup2SuperMagic;
}

}  // namespace

CgroupMode DetectCgroupMode(const std::string& mount) {
  bool ok = false;
  if (IsCgroup2(mount, ok)) return CgroupMode::kUnified;
  if (!ok) return CgroupMode::kUnavailable;
  bool unified_ok = false;
  // unified_ok is not looked at: a missing subdirectory simply means legacy.
  if (IsCgroup2(mount + "/unified", unified_ok)) return CgroupMode::kHybrid;
  return CgroupMode::kLegacy;
}

CgroupMode GetCgroupsVersion() {
  // Initialised once even with concurrent first callers; later mount changes go unnoticed.
  static const CgroupMode mode = DetectCgroupMode(kCgroupMount);
  switch (mode) {
    case CgroupMode::kLegacy:
    case CgroupMode::kHybrid:
      logger::S().Debugf("Cgroups v1 mode: {}", static_cast<int>(mode));
      break;
    case CgroupMode::kUnified:
      logger::S().Debug("Cgroups v2 mode");
      break;
    default:
      logger::S().Debug("Cgroups unsupported mode");
  }
  return mode;
}

const char* CgroupModeName(CgroupMode m) {
  switch (m) {
    case CgroupMode::kLegacy: return "legacy";
    case CgroupMode::kHybrid: return "hybrid";
    case CgroupMode::kUnified: return "unified";
    default: return "unavailable";
  }
}

}  // namespace evr::utils
