// Shared pieces of the two collectors: the rate record Stats with its rate
// rule, the pass interval, the CPU record, the cgroup error values and their
// classification. Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace evr::cgroups_collector {

// A group directory that exists in none of the hierarchies.
extern const Error ErrCgroupDeleted;
// No cgroup hierarchy is mounted.
extern const Error ErrMountPointNotExist;

struct Stats {
  double Min = 0;
  double Max = 0;
  uint64_t Prev = 0;
  uint64_t Curr = 0;
  // "Stats{Min: %f, Max: %f, Current: %d, Previous: %d}"
  std::string String() const;
};

// The time points taken just before the first group of a pass is read and
// just after the last one, on the monotonic clock (a step of the wall clock
// between two passes must not change their rates).
struct TimeInterval {
  MonoTime Before;
  MonoTime After;
};

struct StatsTemplate {
  double factor;
  // delta = c - p (a negative delta, a reset counter, becomes c);
  // Min = delta / (C.After - P.Before) * factor, Max = delta / (C.Before - P.After) * factor,
  // both spans in nanoseconds. A span that is not positive (the passes were
  // not apart) gives no rate: 0 rather than an infinity.
  Stats NewStats(uint64_t p, const TimeInterval& P, uint64_t c, const TimeInterval& C) const;
};

inline constexpr StatsTemplate CPUStatsTemplate{1};
inline constexpr StatsTemplate IoStatsTemplate{1e9};

struct GroupCPU {
  Stats Total;
  Stats Kernel;
  Stats User;
};

// True for the cgroup-deleted error, the mount-point-missing error and a
// file-not-found error, also when wrapped.
bool ignorableErr(const Error& err);
// Both log "failed to open cgroup %q: %s" unless the error is ignorable.
void checkOpenCgroupErr(const Error& err, std::string_view name);
void checkListSubgroupsErr(const Error& err, std::string_view name);

}  // namespace evr::cgroups_collector
