// savingContext: the in-memory series of every group since the last save and
// the CSV store below the reports root. appendMetric and the collectors'
// appends may come from any thread (the worker and the report socket's
// connection tasks) and are serialised by one lock; DoSaving and DoCleanup run
// on the worker's thread only and hold the lock just for the map exchange.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cgroups_collector/measurement.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/error.h"
#include "core/result.h"

namespace evr::cgroups_collector {

using series = std::vector<double>;

struct cgroupSeries {
  SysTime start;
  std::map<std::string, series> seriesMap;
};

// Receives the body of one run-time report frame.
class handler {
 public:
  virtual ~handler() = default;
  virtual void handle(std::string_view body) = 0;
};

inline constexpr char kExecutionTimeMetric[] = "ExecutionTime";

class savingContext : public handler {
 public:
  explicit savingContext(std::string reportsRoot, Clock& clock = SystemClock());

  void appendMetric(const std::string& group, const std::string& metric, double value);
  void appendGroupMeasurementV2(const groupsMeasurementV2& m);
  void appendGroupMeasurementV1(const groupsMeasurementV1& m);

  // Takes the whole map out, leaving an empty one.
  std::map<std::string, cgroupSeries> copyAndClearCgroupSeries();
  // Writes the taken-out records as report.<unix seconds of t>.csv files.
  void saveMetrics(SysTime t);
  void DoSaving();
  // Removes every entry inside the reports root; the root stays.
  void DoCleanup();

  // Decodes one Msg body and appends its time to "ExecutionTime" of its slice.
  void handle(std::string_view body) override;

  const std::string& reportsRoot() const { return reportsRoot_; }

 private:
  cgroupSeries& recordLocked(const std::string& group) EVR_REQUIRES(mu_);

  // constant after construction
  const std::string reportsRoot_;
  Clock& clock_;

  Mutex mu_;
  std::map<std::string, cgroupSeries> cgSeries_ EVR_GUARDED_BY(mu_);
};

std::vector<std::string> seriesToString(const series& s);
// Parses each text; one that does not parse is logged
// ("failed to parse float %v: %v") and left out.
series seriesFromString(const std::vector<std::string>& texts);

}  // namespace evr::cgroups_collector
