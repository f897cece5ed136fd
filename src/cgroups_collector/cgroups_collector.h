// Cgroup accounting: the context that owns the series store, the reporting
// side and the run-time report socket, the Worker that drives collection,
// saving and reporting on three timers, and the daemon's accounting task.
// Worker runs on one thread; the socket's threads and the report senders run
// beside it (see saving.h, reporting.h, unix_server.h).
//
// Public interface for the daemon's start-up:
//   inline const std::vector<std::string> mainSliceUnits = {"Rampart.slice", "Tessera.slice"};
//   struct AccountingOptions { Duration CollectInterval = 10s, SaveInterval = 1h, ReportInterval = 24h; };
//   evr::Error RunAccountingTask(const AccountingOptions& opts, api::Sender& sender,
//                                std::function<void()> raise_ready, const evr::Signal& stop);
//   std::unique_ptr<CgroupContext> NewContext(Cache* cache, api::Sender& api, const std::string& reportsRoot,
//       Duration collect, Duration save, Duration report, const std::string& socketPath,
//       std::vector<std::string> mainGroups, ContextOptions opts = {});
//   void CgroupContext::Worker(const Signal& stop);
//   bool utils::IsDistroSupported();  (utils/release.h)
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/sender.h"
#include "cgroups_collector/collector.h"
#include "cgroups_collector/cgroupv1.h"
#include "cgroups_collector/cgroupv2.h"
#include "cgroups_collector/reporting.h"
#include "cgroups_collector/saving.h"
#include "cgroups_collector/unix_server.h"
#include "core/clock.h"
#include "core/signal.h"
#include "utils/cgroup_mode.h"

namespace evr::cgroups_collector {

inline const std::vector<std::string> mainSliceUnits = {"Rampart.slice", "Tessera.slice"};

inline constexpr char kReportsRoot[] = "/var/lib/eventrelay/";
inline constexpr char kTimeSocketPath[] = "/var/run/castellan-eventrelay/time.sock";

// Seams of the context; production uses the defaults.
struct ContextOptions {
  Clock* clock = nullptr;                     // nullptr: SystemClock()
  unixServerOptions server;                   // socket timings
  std::shared_ptr<cgroupV2Lib> v2lib;         // nullptr: the host's /sys/fs/cgroup
  std::shared_ptr<cgroupV1Lib> v1lib;         // nullptr: hierarchies from /proc/self/mounts
  std::function<utils::CgroupMode()> mode;    // nullptr: utils::GetCgroupsVersion
};

class CgroupContext {
 public:
  // Runs until stop is raised, then shuts down in order: the socket drained,
  // a last save and report, the sendings waited for, the store removed.
  void Worker(const Signal& stop);

  // Mode 3 gives the v2 collector, every other mode the v1 collector.
  std::unique_ptr<collector> getCollectorByVersion(utils::CgroupMode mode);

  std::vector<std::string> mainGroups;
  Cache* cache = nullptr;
  std::unique_ptr<savingContext> saving;
  std::unique_ptr<reportingContext> reporting;
  Duration CollectInterval{};
  Duration SaveInterval{};
  Duration ReportInterval{};
  std::unique_ptr<unixServer> unixServer_;

  Clock& clock() const { return *clock_; }

 private:
  friend std::unique_ptr<CgroupContext> NewContext(Cache*, api::Sender&, const std::string&, Duration, Duration,
                                                   Duration, const std::string&, std::vector<std::string>,
                                                   ContextOptions);
  CgroupContext() = default;
  Clock* clock_ = nullptr;
  ContextOptions opts_;
};

// Never fails: a socket that cannot be set up is logged ("failed to
// initialize unix server: %v") and left out.
std::unique_ptr<CgroupContext> NewContext(Cache* cache, api::Sender& api, const std::string& reportsRoot,
                                          Duration collect, Duration save, Duration report,
                                          const std::string& socketPath, std::vector<std::string> mainGroups,
                                          ContextOptions opts = {});

struct AccountingOptions {
  Duration CollectInterval = std::chrono::seconds(10);
  Duration SaveInterval = std::chrono::hours(1);
  Duration ReportInterval = std::chrono::hours(24);
};

// The daemon's accounting task: builds the cache and the context (reports
// root and socket below EVENTRELAY_ROOT), raises ready, logs "Starting cgroups
// accounting stats" and runs Worker until stop. Non-positive intervals are
// refused with an error (ready is raised all the same).
Error RunAccountingTask(const AccountingOptions& opts, api::Sender& sender, std::function<void()> raise_ready,
                        const Signal& stop);

}  // namespace evr::cgroups_collector
