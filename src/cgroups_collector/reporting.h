// reportingContext: turns the CSV store into summary rows, deletes the store
// and sends the rows with the API sender in a thread of its own per report.
// DoReporting, Wait and the extraction run on the worker's thread; the
// sending threads touch only their rows and the sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/sender.h"
#include "core/clock.h"
#include "core/task_group.h"
#include "core/result.h"

namespace evr::cgroups_collector {

struct CgroupAccountingStats {
  std::string Slice;
  std::string Metric;
  uint32_t TimestampFrom = 0;
  uint32_t TimestampTo = 0;
  uint32_t Measurements = 0;
  float Mean = 0, Variance = 0, Min = 0, Max = 0, Total = 0;
  float Percentile25 = 0, Percentile50 = 0, Percentile75 = 0, Percentile90 = 0, Percentile95 = 0;
};

struct Summary {
  uint64_t count = 0;
  double min = 0, max = 0, total = 0, mean = 0, variance = 0;
  double p25 = 0, p50 = 0, p75 = 0, p90 = 0, p95 = 0;
};

// Sorts samples in place; mean and variance come from the order given.
Summary calculateSummary(std::vector<double>& samples);
// sorted must not be empty.
double percentile(const std::vector<double>& sorted, double p);
// 1e-6 for the byte and IO counter metrics, 1 otherwise.
double adjustMetric(const std::string& metric);

// The JSON array of rows; fails when a value is not a finite number.
Result<std::string> RowsToJSON(const std::vector<CgroupAccountingStats>& rows);

class reportingContext {
 public:
  reportingContext(std::string reportsRoot, api::Sender& api, Clock& clock = SystemClock());
  ~reportingContext();  // waits for the sending threads

  // Rows from the store, the store deleted, the rows' sending started.
  void DoReporting();
  // Returns when every sending started so far has ended.
  void Wait();

  std::vector<CgroupAccountingStats> extractCgroupAccountingStats();
  // The pooled sample texts of one metric directory and the earliest start.
  Error aggregateMetrics(const std::string& metricDir, std::vector<std::string>& samples, double& earliest);
  void cleanReportingDir();

 private:

  // constant after construction
  const std::string reportsRoot_;
  api::Sender& api_;
  Clock& clock_;

  ThreadSet sendings_;  // one thread per report being sent
};

}  // namespace evr::cgroups_collector
