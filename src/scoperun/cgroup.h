// Placing the wrapper's own process into a control group before the command
// starts, so the command and its children are counted there. On a unified
// (cgroup v2) host a missing group is created as a transient systemd unit; on
// any other host it is created in every mounted v1 hierarchy. Called once
// from the main thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "scoperun/systemd_unit.h"
#include "utils/cgroup_mode.h"

namespace evr::scoperun {

// Where and how groups are placed: the production host, or a test's.
struct CgroupHost {
  utils::CgroupMode mode = utils::CgroupMode::kUnavailable;
  std::string v2_root = "/sys/fs/cgroup";
  std::vector<std::string> v1_hierarchies;  // mount points of the v1 hierarchies
  UnitStarter* units = nullptr;             // creates missing v2 groups
  Duration unit_wait = kUnitStartWait;
  int notice_fd = 2;                        // where the creation notice goes
};

// Places the calling process into the group `path` on this host; units
// creates missing groups on a unified host.
Error useControlGroup(const std::string& path, UnitStarter& units);

// The cause of the error for a group path that is refused.
extern const Error ErrInvalidGroupPath;

// Places pid into the group `path` of host. A path with a ".", a ".." or an
// empty element is refused before anything is created. On a unified host only a
// missing group is created.
Error PlaceInControlGroup(const CgroupHost& host, const std::string& path, pid_t pid);

// The directory of a group below the v2 root, nested the way systemd nests
// slices: "a-b-c.slice" -> "a.slice/a-b.slice/a-b-c.slice"; any other value
// (no dash, or not a slice) is returned unchanged.
std::string V2GroupDir(std::string_view path);

// Mount points of the cgroup v1 hierarchies listed in mountinfo text, each
// hierarchy once.
std::vector<std::string> V1Hierarchies(std::string_view mountinfo);

}  // namespace evr::scoperun
