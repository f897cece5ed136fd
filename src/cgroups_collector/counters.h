// What the accounting did, for monitoring: passes of the worker and frames of
// the run-time report socket. Written by the worker and the socket's
// connection threads, read by any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace evr::cgroups_collector {

struct AccountingCounters {
  std::atomic<uint64_t> CollectPasses{0};  // samples taken of every watched group
  std::atomic<uint64_t> SavePasses{0};     // series saved to the CSV store
  std::atomic<uint64_t> ReportPasses{0};   // store summarised and handed to the sender
  std::atomic<uint64_t> FramesRecorded{0};   // run-time reports appended to a series
  std::atomic<uint64_t> FramesMalformed{0};  // whole frames whose message did not decode
  std::atomic<uint64_t> FramesFailed{0};     // connections that failed before a whole frame (read error, timeout, too long)
};

AccountingCounters& ProcessCounters();

}  // namespace evr::cgroups_collector
