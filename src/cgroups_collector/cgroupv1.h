// Cgroup v1 collection: the hierarchies kept from the mount table (cpuacct,
// memory, blkio), our own readers of their statistics files, process discovery
// through cgroup.procs, and v1Collector. Worker's thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cgroups_collector/collector.h"
#include "cgroups_collector/measurement.h"
#include "core/result.h"

namespace evr::cgroups_collector {

class CgroupContext;

// A mounted v1 hierarchy: its controller name and mount point.
struct Hierarchy {
  std::string name;
  std::string mount;
};

// The hierarchies "cpuacct", "memory" and "blkio" found in a mount table
// (the /proc/mounts layout); other controllers are dropped.
std::vector<Hierarchy> KeptHierarchies(const std::string& mountsText);

struct V1Process {
  std::string subsystem;
  int pid = 0;
  std::string path;  // the directory whose cgroup.procs listed it
};

struct V1Stat {
  uint64_t CpuTotal = 0, CpuUser = 0, CpuKernel = 0;  // nanoseconds
  GroupMemoryV1 Memory;
  // Curr of each operation, summed over devices.
  uint64_t Bytes[5] = {}, Serviced[5] = {};  // Read, Write, Sync, Async, Total
};

// A value that the kernel printed as "(unknown)"; such reads are not logged.
extern const Error ErrUnknownValue;

class cgroupV1Type : public cgroupHandle {
 public:
  // Hierarchies in which the group's directory exists.
  virtual std::vector<std::string> Subsystems() const = 0;
  virtual Error Processes(const std::string& subsystem, bool recursive, std::vector<V1Process>& out) const = 0;
  // Missing statistics files are skipped.
  virtual Error Stat(V1Stat& out) = 0;
};

class cgroupV1Lib {
 public:
  virtual ~cgroupV1Lib() = default;
  // The group at path below every kept hierarchy. Fails with ErrCgroupDeleted
  // when no hierarchy has the directory, with ErrMountPointNotExist when no
  // v1 hierarchy is mounted.
  virtual Result<std::shared_ptr<cgroupV1Type>> Load(const std::string& path) = 0;
  // The mount point a process path is keyed against.
  virtual std::string MountOf(const std::string& subsystem) const = 0;
};

// The production library over the kept hierarchies of the mount table text
// (the host's /proc/self/mounts when empty).
std::shared_ptr<cgroupV1Lib> NewCgroupV1Lib(std::vector<Hierarchy> hierarchies);
std::shared_ptr<cgroupV1Lib> NewHostCgroupV1Lib();

inline const std::vector<std::string> DefaultSubsystems = {"cpu", "memory", "blkio"};

using GroupsProcesses = std::map<std::string, int64_t>;

class v1Collector : public collector {
 public:
  v1Collector(CgroupContext& c, std::shared_ptr<cgroupV1Lib> lib);
  void collect() override;

  Result<std::shared_ptr<cgroupV1Type>> openCgroupV1(const std::string& name);
  GroupsProcesses getSubGroupsV1();
  Result<GroupsProcesses> listSubgroupsV1(const cgroupV1Type& g, const std::vector<std::string>& subsystems);
  std::string getSliceName(const std::string& subsystem, int pid, const std::string& path) const;
  void collectGroupStatsV1(const GroupsProcesses& groups);

  const groupsMeasurementV1& curr() const { return curr_; }

 private:
  CgroupContext& c_;
  std::shared_ptr<cgroupV1Lib> lib_;
  groupsMeasurementV1 prev_;
  groupsMeasurementV1 curr_;
  bool passed_ = false;  // a pass has been made
  std::vector<V1Process> procs_;  // scratch
};

}  // namespace evr::cgroups_collector
