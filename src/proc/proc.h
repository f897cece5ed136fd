// Readers of /proc/loadavg and /proc/meminfo below a root directory ("/" on
// the host; tests pass a temp dir of real files). Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace evr::proc {

struct LoadAvg {
  double Last1Min = 0;
  double Last5Min = 0;
  double Last15Min = 0;
  uint64_t ProcessRunning = 0;
  uint64_t ProcessTotal = 0;
  uint64_t LastPID = 0;
};

// Values as /proc/meminfo gives them (kB for sizes, counts for huge pages);
// a key missing from the file leaves its field 0.
struct MemInfo {
  uint64_t MemTotal = 0, MemFree = 0, MemAvailable = 0, Buffers = 0, Cached = 0, SwapCached = 0, Active = 0,
           Inactive = 0, ActiveAnon = 0, InactiveAnon = 0, ActiveFile = 0, InactiveFile = 0, Unevictable = 0,
           Mlocked = 0, HighTotal = 0, HighFree = 0, LowTotal = 0, LowFree = 0, MmapCopy = 0, SwapTotal = 0,
           SwapFree = 0, Dirty = 0, Writeback = 0, AnonPages = 0, Mapped = 0, Shmem = 0, KReclaimable = 0, Slab = 0,
           SReclaimable = 0, SUnreclaim = 0, KernelStack = 0, PageTables = 0, Quicklists = 0, NFSUnstable = 0,
           Bounce = 0, WritebackTmp = 0, CommitLimit = 0, CommittedAs = 0, VmallocTotal = 0, VmallocUsed = 0,
           VmallocChunk = 0, HardwareCorrupted = 0, AnonHugePages = 0, ShmemHugePages = 0, ShmemPmdMapped = 0,
           CmaTotal = 0, CmaFree = 0, HugePagesTotal = 0, HugePagesFree = 0, HugePagesRsvd = 0, HugePagesSurp = 0,
           Hugepagesize = 0, DirectMap4k = 0, DirectMap4M = 0, DirectMap2M = 0, DirectMap1G = 0;
};

// The detail of a ReadMemInfo error for a line whose unit is not kB; read it
// with err.As<IncorrectUnitError>().
struct IncorrectUnitError {
  std::string Unit;  // the unit found
  std::string Data;  // the whole file as read
  // "incorrect value unit: <unit>, file contents: <data>"
  std::string Text() const;
};

Result<LoadAvg> ReadLoadAvg(std::string_view root = "/");
Result<MemInfo> ReadMemInfo(std::string_view root = "/");

}  // namespace evr::proc
