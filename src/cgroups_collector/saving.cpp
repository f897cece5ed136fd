/*
 * Collects metric values per group in memory and writes them out as CSV files. Appends from the
 * collectors and from decoded report frames go through recordLocked into one map under mu_. A save
 * swaps that map for an empty one and does its file work on the taken-out copy without the lock,
 * so slow disk access doesn't hold up appends. Each file holds the values of one metric followed
 * by the start time of its group's record. The two text conversion functions at the end share no
 * state with the rest.
 */
#include "cgroups_collector/saving.h"

#include <filesystem>

#include <fmt/format.h>

#include "cgroups_collector/counters.h"
#include "cgroups_collector/csv.h"
#include "cgroups_collector/escaping.h"
#include "cgroups_collector/message/message.h"
#include "core/fs.h"
#include "core/number.h"
#include "logger/logger.h"

namespace evr::cgroups_collector {

namespace fs = std::filesystem;

savingContext::savingContext(std::string reportsRoot, Clock& clock)
    : reportsRoot_(std::move(reportsRoot)), clock_(clock) {}

// Finds the group's record or creates one stamped with the current time, so start marks the first
// append since the last exchange and later appends don't move it. The returned reference may only
// be used while mu_ is held: after that a save can swap the record out of cgSeries_.
cgroupSeries& savingContext::recordLocked(const std::string& group) {
  auto it = cgSeries_.find(group);
  if (it == cgSeries_.end()) {
    it = cgSeries_.emplace(group, cgroupSeries{clock_.Now(), {}}).first;
  }
  return it->second;
}

// The function-local static is initialised once even if several threads make the first call
// together.
AccountingCounters& ProcessCounters() {
  static AccountingCounters* c = new AccountingCounters();  // never destroyed: read by late monitors
  return *c;
}

void savingContext::appendMetric(const std::string& group, const std::string& metric, double value) {
  MutexLock l(mu_);
  recordLocked(group).seriesMap[metric].push_back(value);
}

namespace {
// Series names in the order of the collectors' tables.
const std::string kV2Names[] = {
    "PIDs", "MemoryUsage", "MemoryMaxUsage", "MemorySwapUsage", "MemorySwapMaxUsage", "MemoryKernelStack",
    "MemoryTotalMappedFile", "MemoryTotalInactiveAnon", "MemoryTotalActiveAnon", "MemoryTotalInactiveFile",
    "MemoryTotalActiveFile", "CpuUser", "CpuKernel", "CpuTotalMin", "CpuTotalMax", "IoMajor", "IoMinor",
    "IoRbytes", "IoWbytes", "IoRios", "IoWios"};
// Each name is paired by position with the values array in appendGroupMeasurementV1, so a change
// to one needs the same change to the other.
const std::string kV1Names[] = {
    "PIDs", "MemoryTotalRSS", "MemoryTotalMappedFile", "MemoryTotalInactiveAnon", "MemoryTotalActiveAnon",
    "MemoryTotalInactiveFile", "MemoryTotalActiveFile", "MemoryTotalCache", "CpuUser", "CpuKernel", "CpuTotalMin",
    "CpuTotalMax", "IoServiceBytesRecursiveRead", "IoServiceBytesRecursiveWrite", "IoServiceBytesRecursiveSync",
    "IoServiceBytesRecursiveAsync", "IoServiceBytesRecursiveTotalMin", "IoServiceBytesRecursiveTotalMax",
    "IoServicedRecursiveRead", "IoServicedRecursiveWrite", "IoServicedRecursiveSync", "IoServicedRecursiveAsync",
    "IoServicedRecursiveTotalMin", "IoServicedRecursiveTotalMax"};

// N is deduced from both arrays, so tables of different length don't compile. Two swapped entries
// do compile and would store values under the wrong names. The caller must hold the lock that
// guards rec.
template <size_t N>
void AppendRow(cgroupSeries& rec, const std::string (&names)[N], const double (&values)[N]) {
  for (size_t i = 0; i < N; ++i) rec.seriesMap[names[i]].push_back(values[i]);
}
// Counters above 2^53 are rounded to the nearest double.
double D(uint64_t v) { return static_cast<double>(v); }
}  // namespace

// The lock covers the whole measurement, so a concurrent save takes either none or all of its
// groups. User and kernel CPU contribute only their lower rate, the total both bounds, and the IO
// series store the raw current counters rather than rates.
void savingContext::appendGroupMeasurementV2(const groupsMeasurementV2& m) {
  MutexLock l(mu_);
  for (const auto& [key, g] : m.Stats) {
    const double values[] = {static_cast<double>(g.PIDs), D(g.Memory.Usage), D(g.Memory.MaxUsage),
                             D(g.Memory.SwapUsage), D(g.Memory.SwapMaxUsage), D(g.Memory.KernelStack),
                             D(g.Memory.FileMapped), D(g.Memory.InactiveAnon), D(g.Memory.ActiveAnon),
                             D(g.Memory.InactiveFile), D(g.Memory.ActiveFile), g.CPU.User.Min, g.CPU.Kernel.Min,
                             g.CPU.Total.Min, g.CPU.Total.Max, D(g.IO.Major.Curr), D(g.IO.Minor.Curr),
                             D(g.IO.Rbytes.Curr), D(g.IO.Wbytes.Curr), D(g.IO.Rios.Curr), D(g.IO.Wios.Curr)};
    AppendRow(recordLocked(key), kV2Names, values);
  }
}

// Unlike the V2 form, the IO series here are rates: the lower bound for each kind of operation and
// both bounds for the total.
void savingContext::appendGroupMeasurementV1(const groupsMeasurementV1& m) {
  MutexLock l(mu_);
  for (const auto& [key, g] : m.Stats) {
    const auto& b = g.IO.IoServiceBytesRecursive;
    const auto& s = g.IO.IoServicedRecursive;
    const double values[] = {static_cast<double>(g.PIDs), D(g.Memory.TotalRSS), D(g.Memory.TotalMappedFile),
                             D(g.Memory.TotalInactiveAnon), D(g.Memory.TotalActiveAnon),
                             D(g.Memory.TotalInactiveFile), D(g.Memory.TotalActiveFile), D(g.Memory.TotalCache),
                             g.CPU.User.Min, g.CPU.Kernel.Min, g.CPU.Total.Min, g.CPU.Total.Max, b.Read.Min,
                             b.Write.Min, b.Sync.Min, b.Async.Min, b.Total.Min, b.Total.Max, s.Read.Min,
                             s.Write.Min, s.Sync.Min, s.Async.Min, s.Total.Min, s.Total.Max};
    AppendRow(recordLocked(key), kV1Names, values);
  }
}

// Swapping exchanges the contents without copying elements, which keeps the time under the lock
// short however many values have piled up.
std::map<std::string, cgroupSeries> savingContext::copyAndClearCgroupSeries() {
  std::map<std::string, cgroupSeries> out;
  MutexLock l(mu_);
  out.swap(cgSeries_);
  return out;
}

// Two saves within the same second produce the same file name, and the later one replaces the
// earlier file. Since the records have already left the map, one that can't be written is logged
// and not retried; the remaining metrics are still saved.
void savingContext::saveMetrics(SysTime t) {
  const std::string fileName = fmt::format("report.{}.csv", UnixSeconds(t));
  std::map<std::string, cgroupSeries> records = copyAndClearCgroupSeries();
  std::vector<std::string> texts;
  for (const auto& [key, rec] : records) {
    // Escaping turns each slash into %2F, so a nested group such as /a/b/ becomes the single
    // directory %2Fa%2Fb%2F.
    std::string encoded = EscapePathSegment(key);
    // Keys arrive from the report socket too: only names that stay one level
    // below the reports root are written.
    if (!SafeGroupDirName(encoded)) continue;
    const double start = static_cast<double>(UnixSeconds(rec.start));
    for (const auto& [metric, values] : rec.seriesMap) {
      std::string dir = reportsRoot_ + "/" + encoded + "/" + metric;
      if (Error err = OsFs().MkdirAll(dir, 0700)) {
        logger::S().Errorf("failed to make directory {}: {}", dir, err);
        continue;
      }
      texts.clear();
      texts.reserve(values.size() + 1);
      for (double v : values) texts.push_back(FormatG(v));
      // The start must come last, because readers of the store take the final field as the time.
      // 1734190005 is written as 1.734190005e+09.
      texts.push_back(FormatG(start));
      std::string path = dir + "/" + fileName;
      if (Error err = writeCSV(path, texts)) {
        logger::S().Errorf("failed to write csv to {}: {}", path, err);
      }
    }
  }
}

void savingContext::DoSaving() { saveMetrics(clock_.Now()); }

void savingContext::DoCleanup() {
  std::error_code ec;
  // A missing root is normal before the first save and returns without a log line.
  if (!fs::exists(fs::symlink_status(reportsRoot_, ec))) return;
  fs::directory_iterator it(reportsRoot_, ec);
  if (ec) {
    logger::S().Errorf("failed to read directory {}: {}", reportsRoot_, Error::Errno("open " + reportsRoot_, ec.value()));
    return;
  }
  // The paths are gathered before anything is removed, because the standard leaves open whether a
  // directory iterator notices changes made during the walk.
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& p : entries) {
    // Each entry has its own error code, so one failed removal is logged and the others still go
    // ahead.
    std::error_code rec;
    fs::remove_all(p, rec);
    if (rec) {
      logger::S().Errorf("failed to remove directory {}: {}", p.string(), Error::Errno("remove " + p.string(), rec.value()));
    }
  }
}

// A body that doesn't decode is counted and logged but leaves the series untouched. The time is
// stored in nanoseconds without scaling. Relaxed atomics are enough, since the counters order no
// other data.
void savingContext::handle(std::string_view body) {
  auto m = message::DecodeBody(body);
  if (!m.ok()) {
    ProcessCounters().FramesMalformed.fetch_add(1, std::memory_order_relaxed);
    logger::S().Errorf("failed to unmarshal message: {}", m.error());
    return;
  }
  appendMetric(message::GetSlice(*m), kExecutionTimeMetric, static_cast<double>(message::GetTimeNs(*m)));
  ProcessCounters().FramesRecorded.fetch_add(1, std::memory_order_relaxed);
}

// Uses the same number format as saveMetrics but adds no start field.
std::vector<std::string> seriesToString(const series& s) {
  std::vector<std::string> out;
  out.reserve(s.size());
  for (double v : s) out.push_back(FormatG(v));
  return out;
}

// The result can be shorter than the input, so positions don't correspond after a bad text: "1",
// "x", "3" gives 1, 3.
series seriesFromString(const std::vector<std::string>& texts) {
  series out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto v = ParseFloat(t);
    if (!v.ok()) {
      logger::S().Errorf("failed to parse float {}: {}", t, v.error());
      continue;
    }
    out.push_back(*v);
  }
  return out;
}

}  // namespace evr::cgroups_collector
