// One pass's samples as the collectors build them and the saving context
// appends them. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "cgroups_collector/stats.h"

namespace evr::cgroups_collector {

// Plain readings of one moment, unlike the IO fields below, which are Stats and carry minimum and
// maximum rates between two passes.
struct GroupMemoryV2 {
  uint64_t Usage = 0, MaxUsage = 0, SwapUsage = 0, SwapMaxUsage = 0, KernelStack = 0;
  uint64_t FileMapped = 0, InactiveAnon = 0, ActiveAnon = 0, InactiveFile = 0, ActiveFile = 0;
};

struct IOStatsV2 {
  Stats Major, Minor, Rbytes, Wbytes, Rios, Wios;
};

struct GroupStatsV2 {
  int64_t PIDs = 0;
  GroupCPU CPU;
  GroupMemoryV2 Memory;
  IOStatsV2 IO;
};

// Samples of one pass, keyed by group. The single Interval covers all of them, and rates need the
// intervals of two passes.
struct groupsMeasurementV2 {
  std::map<std::string, GroupStatsV2> Stats;
  TimeInterval Interval;
};

struct GroupMemoryV1 {
  uint64_t TotalRSS = 0, TotalMappedFile = 0, TotalInactiveAnon = 0, TotalActiveAnon = 0;
  uint64_t TotalInactiveFile = 0, TotalActiveFile = 0, TotalCache = 0;
};

struct IoStatsV1 {
  Stats Read, Write, Sync, Async, Total;
};

// The first member counts bytes and the second operations, so reporting scales the former by 1e-6
// and leaves the latter alone.
struct GroupIOV1 {
  IoStatsV1 IoServiceBytesRecursive;
  IoStatsV1 IoServicedRecursive;
};

struct GroupStatsV1 {
  int64_t PIDs = 0;
  GroupMemoryV1 Memory;
  GroupCPU CPU;
  GroupIOV1 IO;
};

struct groupsMeasurementV1 {
  std::map<std::string, GroupStatsV1> Stats;
  TimeInterval Interval;
};

}  // namespace evr::cgroups_collector
