/*
 * Runs cgroup accounting as one loop that collects, saves and reports, next to a thread that
 * serves a unix socket. RunAccountingTask checks the intervals, builds the context through
 * NewContext and stays in Worker until stop is raised. Each pass of the loop does at most one due
 * job, and a last save and report follow after the stop. The loop and the socket server share the
 * saving object, so the server thread is joined before that final work.
 */
#include "cgroups_collector/cgroups_collector.h"

#include <exception>
#include <filesystem>
#include <thread>

#include "cgroups_collector/counters.h"
#include "config/flagset.h"
#include "core/fs.h"
#include "core/paths.h"
#include "logger/logger.h"

namespace evr::cgroups_collector {

std::unique_ptr<CgroupContext> NewContext(Cache* cache, api::Sender& api, const std::string& reportsRoot,
                                          Duration collect, Duration save, Duration report,
                                          const std::string& socketPath, std::vector<std::string> mainGroups,
                                          ContextOptions opts) {
  std::unique_ptr<CgroupContext> c(new CgroupContext());
  // Set before saving and reporting are built, as both are given this clock.
  c->clock_ = opts.clock ? opts.clock : &SystemClock();
  c->mainGroups = std::move(mainGroups);
  c->cache = cache;
  c->saving = std::make_unique<savingContext>(reportsRoot, *c->clock_);
  c->reporting = std::make_unique<reportingContext>(reportsRoot, api, *c->clock_);
  c->CollectInterval = collect;
  c->SaveInterval = save;
  c->ReportInterval = report;
  auto server = newUnixServer(socketPath, 0700, *c->saving, opts.server);
  if (!server.ok()) {
    // Not fatal: unixServer_ stays null and Worker runs without a serving thread.
    logger::S().Errorf("failed to initialize unix server: {}", server.error());
  } else {
    c->unixServer_ = std::move(*server);
  }
  // Moved last, because the clock and server options are read from opts above.
  c->opts_ = std::move(opts);
  return c;
}

// A library supplied in the options replaces the real one. Any mode other than kUnified gets the
// v1 collector.
std::unique_ptr<collector> CgroupContext::getCollectorByVersion(utils::CgroupMode mode) {
  if (mode == utils::CgroupMode::kUnified) {
    return std::make_unique<v2Collector>(*this, opts_.v2lib ? opts_.v2lib : NewCgroupV2Lib());
  }
  return std::make_unique<v1Collector>(*this, opts_.v1lib ? opts_.v1lib : NewHostCgroupV1Lib());
}

namespace {

// A periodic timer on the worker's monotonic clock: one pending tick at
// most; ticks that fall due while the worker is busy are dropped.
struct Ticker {
  Duration interval;
  MonoTime next;
  bool Due(MonoTime now) const { return now >= next; }
  // Steps from the old due time rather than from now, so the rhythm is kept. With interval 10,
  // next 100 and now 135, next becomes 140 and the ticks at 110, 120 and 130 are dropped. The
  // interval must be positive, or the loop would not end.
  void Served(MonoTime now) {
    next += interval;
    while (next <= now) next += interval;
  }
};

}  // namespace

void CgroupContext::Worker(const Signal& stop) {
  const std::string& root = saving->reportsRoot();
  if (Error err = OsFs().MkdirAll(root, 0700)) logger::S().Errorf("failed to create reports root: {}", err);

  // Declared before joinServer and so destroyed after it: the directory is removed once the
  // serving thread has ended, on a normal return and on an exception alike.
  struct RemoveRoot {
    const std::string& root;
    ~RemoveRoot() {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  } removeRoot{root};

  Clock& clk = clock();
  // Timers run on the monotonic clock: a step of the wall clock neither
  // holds the worker up for the length of the step nor fires timers early.
  const MonoTime start = clk.Monotonic();
  // Zero or negative intervals become 1 s, since Ticker::Served needs a positive step.
  auto positive = [](Duration d) { return d > Duration::zero() ? d : Duration(std::chrono::seconds(1)); };
  // The first tick of each timer falls one full interval after the start, not at once.
  Ticker report{positive(ReportInterval), start + positive(ReportInterval)};
  Ticker save{positive(SaveInterval), start + positive(SaveInterval)};
  Ticker collectT{positive(CollectInterval), start + positive(CollectInterval)};

  std::thread serverTask;
  if (unixServer_) serverTask = std::thread([this, &stop] { unixServer_->serve(stop); });
  // On a fault the loop is left without the stop signal: close the listener
  // so the serving thread ends instead of holding the unwinding.
  struct JoinServer {
    std::thread& t;
    unixServer* s;
    ~JoinServer() {
      // On the normal path the thread has already been joined at the end of Worker, so this does
      // nothing; it matters when an exception leaves the function early.
      if (!t.joinable()) return;
      if (std::uncaught_exceptions() > 0 && s) s->Close();
      t.join();
    }
  } joinServer{serverTask, unixServer_.get()};

  // A mode function in the options takes the place of detecting the version on the host.
  std::unique_ptr<collector> col = getCollectorByVersion(opts_.mode ? opts_.mode() : utils::GetCgroupsVersion());

  // After each job the loop starts over, so stop is checked between jobs and the clock is read
  // afresh. When several timers are due together, the report goes first, then the save, then the
  // collection; a waiting timer stays due until its own Served call.
  for (;;) {
    if (stop.Raised()) break;
    MonoTime now = clk.Monotonic();
    if (report.Due(now)) {
      report.Served(now);
      // Saving comes first because saving and reporting work on the same reports root; cleanup
      // follows once reporting has been called.
      saving->DoSaving();
      reporting->DoReporting();
      saving->DoCleanup();
      ProcessCounters().ReportPasses.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (save.Due(now)) {
      save.Served(now);
      saving->DoSaving();
      ProcessCounters().SavePasses.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (collectT.Due(now)) {
      collectT.Served(now);
      col->collect();
      ProcessCounters().CollectPasses.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Reached only when no timer is due, so the time to sleep is positive. The stop signal is
    // passed along so that the wait can be cut short.
    MonoTime next = std::min({report.next, save.next, collectT.next});
    clk.Sleep(next - now, &stop);
  }

  // The loop ends only after stop was raised, the same signal serve was given. Joining here keeps
  // the server from using saving during the last pass.
  if (serverTask.joinable()) serverTask.join();
  saving->DoSaving();
  reporting->DoReporting();
  // The periodic passes do not wait; this one does, before cleanup, because the reports root is
  // removed when Worker returns.
  reporting->Wait();
  saving->DoCleanup();
  ProcessCounters().ReportPasses.fetch_add(1, std::memory_order_relaxed);
}

Error RunAccountingTask(const AccountingOptions& opts, api::Sender& sender, std::function<void()> raise_ready,
                        const Signal& stop) {
  if (opts.CollectInterval <= Duration::zero() || opts.SaveInterval <= Duration::zero() ||
      opts.ReportInterval <= Duration::zero()) {
    // Readiness is raised on this path too, so a start-up waiting for it is not held up by
    // accounting that will not run.
    if (raise_ready) raise_ready();
    Error err = Error::New(fmt::format("cgroup accounting intervals must be positive: collect {}, save {}, report {}",
                                       config::FormatDuration(opts.CollectInterval), config::FormatDuration(opts.SaveInterval),
                                       config::FormatDuration(opts.ReportInterval)));
    // The task group shows a task's error only when it is joined, at
    // shutdown: say now that accounting does not run.
    logger::S().Error(err.Message());
    return err;
  }
  // The context keeps a pointer to the cache, so the cache is declared first and destroyed last.
  Cache cache;
  auto ctx = NewContext(&cache, sender, RootPath(kReportsRoot), opts.CollectInterval, opts.SaveInterval,
                        opts.ReportInterval, RootPath(kTimeSocketPath), mainSliceUnits);
  // Must come before Worker, which does not return until stop is raised. By now the socket has
  // been set up or its failure logged.
  if (raise_ready) raise_ready();
  logger::S().Info("Starting cgroups accounting stats");
  ctx->Worker(stop);
  return {};
}

}  // namespace evr::cgroups_collector
