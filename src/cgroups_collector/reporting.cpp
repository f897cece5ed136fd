/*
 * Turns the stored sample files into one summary row per group and metric and sends the rows as
 * JSON. DoReporting walks the reports root, where each directory is an encoded group key holding
 * one directory per metric, and gathers the samples of a metric's files into one series. The
 * series is summarised, scaled and narrowed to float. The store is then deleted, and encoding and
 * sending run in the background on rows moved out of the walk, so they do not depend on the files.
 * Wait or the destructor joins those sendings.
 */
#include "cgroups_collector/reporting.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <unordered_map>

#include <fmt/format.h>

#include "cgroups_collector/csv.h"
#include "cgroups_collector/escaping.h"
#include "cgroups_collector/saving.h"
#include "core/fault.h"
#include "core/json.h"
#include "core/number.h"
#include "logger/logger.h"

namespace evr::cgroups_collector {

namespace fs = std::filesystem;

// Needs a sorted, non-empty s and p from 0 to 1. A whole rank picks that element, a fractional one
// averages its two neighbours: with 10 values, p = 0.5 gives rank 5 and returns s[4], while p =
// 0.25 gives 2.5 and returns the mean of s[1] and s[2]. A rank below 1 gives the smallest value.
double percentile(const std::vector<double>& s, double p) {
  size_t n = s.size();
  if (n == 1) return s[0];
  double x = p * static_cast<double>(n);
  auto k = static_cast<size_t>(x);
  if (x == static_cast<double>(k)) return s[k == 0 ? 0 : k - 1];
  if (k == 0) return s[0];
  return (s[k - 1] + s[k]) * 0.5;
}

// Sorts v in place, so the caller's order is lost; percentile and the min and max below rely on
// that sorting. An empty v gives the default Summary.
Summary calculateSummary(std::vector<double>& v) {
  Summary r;
  if (v.empty()) return r;
  const double n = static_cast<double>(v.size());
  double sum = 0;
  for (double x : v) sum += x;
  r.mean = sum / n;
  double sd = 0, sd2 = 0;
  for (double x : v) {
    double d = x - r.mean;
    sd += d;
    sd2 += d * d;
  }
  // Sample variance, divided by n - 1. The sum of deviations would be zero in exact arithmetic;
  // subtracting its square over n compensates for rounding. For {2, 4} the mean is 3, sd2 is 2 and
  // the variance 2. A single sample gives 0/0, which the next line turns into 0.
  r.variance = (sd2 - sd * sd / n) / (n - 1);
  if (std::isnan(r.variance)) r.variance = 0;
  std::sort(v.begin(), v.end());
  r.count = v.size();
  r.min = v.front();
  r.max = v.back();
  r.total = r.mean * n;
  r.p25 = percentile(v, 0.25);
  r.p50 = percentile(v, 0.5);
  r.p75 = percentile(v, 0.75);
  r.p90 = percentile(v, 0.9);
  r.p95 = percentile(v, 0.95);
  return r;
}

// The factor that brings a metric's values to the reported unit. The lookup is by exact name, so a
// metric absent from the table is reported unscaled.
double adjustMetric(const std::string& metric) {
  static const std::unordered_map<std::string, double> factors = [] {
    std::unordered_map<std::string, double> m;
    for (const char* name :
         {"MemoryTotalRSS", "MemoryTotalMappedFile", "MemoryTotalInactiveAnon", "MemoryTotalActiveAnon",
          "MemoryTotalInactiveFile", "MemoryTotalActiveFile", "MemoryTotalCache", "IoServiceBytesRecursiveRead",
          "IoServiceBytesRecursiveWrite", "IoServiceBytesRecursiveSync", "IoServiceBytesRecursiveAsync",
          "IoServiceBytesRecursiveTotalMin", "IoServiceBytesRecursiveTotalMax", "MemoryUsage", "MemoryMaxUsage",
          "MemorySwapUsage", "MemorySwapMaxUsage", "MemoryKernelStack", "IoMajor", "IoMinor", "IoRbytes",
          "IoWbytes", "IoRios", "IoWios"}) {
      m[name] = 1e-6;
    }
    return m;
  }();
  auto it = factors.find(metric);
  return it == factors.end() ? 1 : it->second;
}

Result<std::string> RowsToJSON(const std::vector<CgroupAccountingStats>& rows) {
  JSONWriter w;
  w.BeginArray();
  for (const auto& r : rows) {
    const std::pair<const char*, float> floats[] = {
        {"mean", r.Mean},
        {"variance", r.Variance},
        {"min", r.Min},
        {"max", r.Max},
        {"total", r.Total},
        {"percentile25", r.Percentile25},
        {"percentile50", r.Percentile50},
        {"percentile75", r.Percentile75},
        {"percentile90", r.Percentile90},
        {"percentile95", r.Percentile95},
    };
    w.BeginObject();
    w.Key("slice");
    w.String(r.Slice);
    w.Key("metric");
    w.String(r.Metric);
    w.Key("timestamp_from");
    w.Uint(r.TimestampFrom);
    w.Key("timestamp_to");
    w.Uint(r.TimestampTo);
    w.Key("measurements");
    w.Uint(r.Measurements);
    for (const auto& [key, value] : floats) {
      // JSON has no form for infinity or NaN, so one such value fails the whole batch, not just
      // its row.
      if (!std::isfinite(value)) {
        return Error::New(fmt::format("json: unsupported value: {}", FormatG(value)));
      }
      w.Key(key);
      w.Float32(value);
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

reportingContext::reportingContext(std::string reportsRoot, api::Sender& api, Clock& clock)
    : reportsRoot_(std::move(reportsRoot)), api_(api), clock_(clock) {}

// Background sendings use this object's api_, so they must finish before the members go away.
reportingContext::~reportingContext() { Wait(); }

// Appends the samples of the files in metricDir to samples, in directory order, and sets earliest
// to the smallest timestamp, or 0 when none was readable. The caller clears samples between
// metrics. Only a failure to open the directory is returned; a file that cannot be read is logged
// and skipped.
Error reportingContext::aggregateMetrics(const std::string& metricDir, std::vector<std::string>& samples,
                                         double& earliest) {
  earliest = 0;
  std::error_code ec;
  fs::directory_iterator it(metricDir, ec);
  if (ec) {
    return Error::WithCause(
        fmt::format("failed to read metric directory {}: {}", metricDir, Error::Errno("open " + metricDir, ec.value())),
        Error::Errno("open " + metricDir, ec.value()));
  }
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    std::string path = it->path().string();
    auto rec = readCSV(path);
    if (!rec.ok()) {
      logger::S().Errorf("failed to read csv at {}: {}", path, rec.error());
      continue;
    }
    const auto& fields = *rec;
    if (fields.empty()) continue;
    // The last field of a record is its timestamp and the ones before it are samples. A bad
    // timestamp is logged, but the samples of that file still count.
    auto ts = ParseFloat(fields.back());
    if (!ts.ok()) {
      logger::S().Errorf("failed to read timestamp {}: {}", fields.back(), ts.error());
    } else if (earliest == 0 || earliest > *ts) {
      earliest = *ts;
    }
    // The empty check above keeps end() - 1 valid. A record with just a timestamp adds nothing.
    samples.insert(samples.end(), fields.begin(), fields.end() - 1);
  }
  return {};
}

std::vector<CgroupAccountingStats> reportingContext::extractCgroupAccountingStats() {
  std::vector<CgroupAccountingStats> rows;
  std::error_code ec;
  fs::directory_iterator groups(reportsRoot_, ec);
  if (ec) {
    logger::S().Errorf("failed to read directory {}: {}", reportsRoot_, Error::Errno("open " + reportsRoot_, ec.value()));
    return rows;
  }
  // Taken once before the walk, so the rows of one report share the same end time.
  const auto to = static_cast<uint32_t>(UnixSeconds(clock_.Now()));
  std::vector<std::string> texts;
  for (; !ec && groups != fs::directory_iterator(); groups.increment(ec)) {
    // Errors inside a group have their own code, so they end that group's walk and not the outer
    // loop.
    std::error_code dec;
    if (!groups->is_directory(dec)) continue;
    std::string name = groups->path().filename().string();
    auto slice = UnescapePathSegment(name);
    if (!slice.ok()) {
      logger::S().Errorf("failed to parse slice name {}: {}", name, slice.error());
      continue;
    }
    std::string groupDir = groups->path().string();
    fs::directory_iterator metrics(groupDir, dec);
    if (dec) {
      logger::S().Errorf("failed to read directory {}: {}", groupDir, Error::Errno("open " + groupDir, dec.value()));
      continue;
    }
    for (; !dec && metrics != fs::directory_iterator(); metrics.increment(dec)) {
      std::error_code mec;
      if (!metrics->is_directory(mec)) continue;
      std::string metric = metrics->path().filename().string();
      std::string metricDir = metrics->path().string();
      texts.clear();
      double earliest = 0;
      if (Error err = aggregateMetrics(metricDir, texts, earliest)) {
        logger::S().Errorf("failed to process metric stats {}: {}", metricDir, err);
        continue;
      }
      series values = seriesFromString(texts);
      // A series without values gives no row, and percentile is never asked to index an empty
      // vector.
      if (values.empty()) continue;
      const double f = adjustMetric(metric);
      Summary s = calculateSummary(values);
      CgroupAccountingStats row;
      row.Slice = *slice;
      row.Metric = metric;
      // Goes through int64_t because converting a double outside the range of uint32_t directly is
      // undefined, while the integer narrowing wraps.
      row.TimestampFrom = static_cast<uint32_t>(static_cast<int64_t>(earliest));
      row.TimestampTo = to;
      row.Measurements = static_cast<uint32_t>(s.count);
      row.Mean = static_cast<float>(s.mean * f);
      // Variance is in squared units, so the factor applies twice: 1e-6 becomes 1e-12.
      row.Variance = static_cast<float>(s.variance * f * f);
      row.Min = static_cast<float>(s.min * f);
      row.Max = static_cast<float>(s.max * f);
      row.Total = static_cast<float>(s.total * f);
      row.Percentile25 = static_cast<float>(s.p25 * f);
      row.Percentile50 = static_cast<float>(s.p50 * f);
      row.Percentile75 = static_cast<float>(s.p75 * f);
      row.Percentile90 = static_cast<float>(s.p90 * f);
      row.Percentile95 = static_cast<float>(s.p95 * f);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Removes the root directory itself along with its contents. Until it exists again, a walk logs an
// error and returns no rows. A failed removal is ignored here.
void reportingContext::cleanReportingDir() {
  std::error_code ec;
  fs::remove_all(reportsRoot_, ec);
}

// The store is emptied before anything is sent, so a slow sending does not hold up the next
// series. A failed sending is logged and its rows are dropped with the task.
void reportingContext::DoReporting() {
  sendings_.Reap();
  std::vector<CgroupAccountingStats> rows;
  try {
    rows = extractCgroupAccountingStats();
  } catch (...) {
    // Clears the store on an exception too, so that the next report does not start from the same
    // files, then lets the caller see the exception.
    cleanReportingDir();
    throw;
  }
  cleanReportingDir();
  if (rows.empty()) {
    logger::S().Debug("no stats collected. Skip reporting");
    return;
  }
  // The task owns the rows by move, as the local vector is gone once this method returns.
  sendings_.Go([this, rows = std::move(rows)] {
    Error err;
    auto payload = RowsToJSON(rows);
    if (!payload.ok()) {
      err = payload.error();
    } else {
      err = api_.Send(api::kMethodCgroupAccountingStats, *payload);
    }
    if (err) {
      logger::S().Errorf("failed to send cgroup stats: {}", err);
    } else {
      logger::S().Debug("cgroup accounting stats reported");
    }
  });
}

void reportingContext::Wait() { sendings_.Join(); }

}  // namespace evr::cgroups_collector
