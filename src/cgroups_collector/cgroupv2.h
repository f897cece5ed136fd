// Cgroup v2 collection: the library seam over the unified hierarchy (our own
// readers of cpu.stat, memory.*, io.stat) and v2Collector, which samples the
// watched slices and every directory below them. Worker's thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cgroups_collector/collector.h"
#include "cgroups_collector/measurement.h"
#include "core/result.h"

namespace evr::cgroups_collector {

class CgroupContext;

// What Stat reads from one group directory.
struct V2Stat {
  uint64_t UsageUsec = 0, UserUsec = 0, SystemUsec = 0;
  GroupMemoryV2 Memory;
  // Sums over the devices of io.stat.
  uint64_t IoMajor = 0, IoMinor = 0, IoRbytes = 0, IoWbytes = 0, IoRios = 0, IoWios = 0;
};

class cgroupV2Type : public cgroupHandle {
 public:
  virtual const std::string& Path() const = 0;
  virtual Error Stat(V2Stat& out) = 0;
};

class cgroupV2Lib {
 public:
  virtual ~cgroupV2Lib() = default;
  // A handle on <root> + slice path of slice + slice path of group.
  virtual Result<std::shared_ptr<cgroupV2Type>> LoadSystemd(const std::string& slice, const std::string& group) = 0;
  // Every directory below <root>/<name>, keyed by its path without <root>
  // and with a trailing "/", each handle reading that directory. Directories
  // that vanish during the walk are left out. On an error (the starting
  // directory missing, one that cannot be read), the entries found so far
  // come with it.
  virtual Error ListSubgroups(const std::string& name, std::map<std::string, std::shared_ptr<cgroupV2Type>>& out) = 0;
};

// The production library over the directory root (the host's "/sys/fs/cgroup").
std::shared_ptr<cgroupV2Lib> NewCgroupV2Lib(std::string root = "/sys/fs/cgroup");

// Reads one v2 group directory: missing cpu.stat, memory.stat or io.stat give
// zeros; a present cpu.stat, memory.stat or memory.events that cannot be read
// or parsed fails the whole read.
Error ReadV2Stat(const std::string& dir, V2Stat& out, std::string& buf);

class v2Collector : public collector {
 public:
  v2Collector(CgroupContext& c, std::shared_ptr<cgroupV2Lib> lib);
  void collect() override;

  // The steps of a pass, visible for tests.
  Result<std::shared_ptr<cgroupV2Type>> openCgroupV2(const std::string& name);
  std::map<std::string, std::shared_ptr<cgroupV2Type>> getSubGroupsV2();
  void collectGroupStatsV2(const std::map<std::string, std::shared_ptr<cgroupV2Type>>& groups);

  const groupsMeasurementV2& prev() const { return prev_; }
  const groupsMeasurementV2& curr() const { return curr_; }

 private:
  CgroupContext& c_;
  std::shared_ptr<cgroupV2Lib> lib_;
  groupsMeasurementV2 prev_;
  groupsMeasurementV2 curr_;
  bool passed_ = false;  // a pass has been made
};

}  // namespace evr::cgroups_collector
