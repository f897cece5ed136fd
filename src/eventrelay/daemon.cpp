#include "eventrelay/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.h"
#include "api/client.h"
#include "api/packages/packages.h"
#include "cgroups_collector/cgroups_collector.h"
#include "cgroups_collector/reporting.h"
#include "config/arguments.h"
#include "config/rules.h"
#include "core/batch_journal.h"
#include "core/fault.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/signal.h"
#include "core/socket_store.h"
#include "core/task_group.h"
#include "core/version.h"
#include "eventrelay/fgw_reporting.h"
#include "eventrelay/handover.h"
#include "eventrelay/logging.h"
#include "eventrelay/metrics.h"
#include "eventrelay/runners.h"
#include "eventrelay/signals.h"
#include "fleet/jetstream.h"
#include "fleet/settings.h"
#include "logger/logger.h"
#include "metrics/server.h"
#include "metrics/textfile.h"
#include "nflog/nflog.h"
#include "proc/server.h"
#include "profiler/profiler.h"
#include "reporter/reporter.h"
#include "reqwarden/reqwarden.h"
#include "stats/collector.h"
#include "systemd/fdstore.h"
#include "systemd/sdnotify.h"
#include "utils/release.h"

namespace evr::eventrelay {

namespace {

using logger::S;
using namespace std::chrono_literals;

constexpr Duration kHostStatsPeriod = 15min;
// The metrics page, off unless set: its HTTP listen address (host:port), and
// the directory of a node exporter's textfile collector to write it into
// once per submit period.
constexpr char kMetricsListenEnv[] = "EVENTRELAY_METRICS_LISTEN";
constexpr char kMetricsTextfileEnv[] = "EVENTRELAY_METRICS_TEXTFILE_DIR";
// How long the no-daemon ending waits for the watcher to take its own SIGTERM
// (the watcher may have failed to start; then nothing would take it).
constexpr Duration kSelfStopWait = 5s;

// How long the tasks' sends may still take once the stop has begun (a retry,
// the accounting's last report), and then the final submission's own
// attempt: with the transfers cut at the stop and the blocked-request
// drain's 5 s running meanwhile, a stop ends within about 30 s, well inside
// the unit's 60-second stop timeout.
constexpr Duration kStopSendLimit = 10s;
constexpr Duration kFinalSendLimit = 15s;

// The sockets this process takes over and keeps, and whether it ends in a
// reload. Set up by Main before any thread starts; read by ReexecIfReloading
// after Main has returned.
struct Process {
  std::unique_ptr<systemd::FdStore> store;
  bool reload = false;
  std::string program = "/proc/self/exe";  // what a reload executes
};
Process& process() {
  static Process p;
  return p;
}

struct Loaded {
  config::Groups groups;
  config::Rules rules;
  bool ok = false;
};

Loaded loadConfig(const std::string& path) {
  S().Info("loading config");
  config::LoadResult r = config::Load(path);
  Loaded l;
  l.groups = r.groups;
  l.rules = std::move(r.rules);
  l.ok = r.err.ok() && !l.rules.empty();
  // A daemon without rules runs, but counts nothing: said once, naming the
  // file, in the log and in the unit's journal.
  if (!l.ok) {
    const std::string why = r.err ? r.err.Message() : "no rules in it";
    S().Warnf("no rules loaded from {}: {}: no packet or blocked request is counted", path, why);
    fmt::print(stderr, "warning: no rules loaded from {}: {}: no packet or blocked request is counted\n", path, why);
  }
  return l;
}

std::string TrimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  std::string s = v ? v : "";
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The metrics page and where it goes. Owned by Main; the page is built once
// the rule tables exist. The endpoint and the textfile writer are observers
// on threads of their own: they are not tasks of the group, so they never
// keep a daemon with nothing to do alive.
struct Observability {
  SysTime started;
  std::unique_ptr<DaemonMetrics> page;
  std::unique_ptr<metrics::Server> server;
  std::string textfile_dir;  // empty: no textfile
  std::unique_ptr<metrics::Textfile> textfile;  // counts failures, tells one that goes on once
  Signal textfile_stop;
  std::thread textfile_writer;

  void WriteTextfile() const {
    std::string text;
    page->Render(text);
    if (Error err = textfile->Write(text)) S().Errorf("failed to write metrics textfile: {}", err);
  }
};

// Moves the rules' tables into the count store of the runtime directory,
// taking over what the process before left there (its counts and the
// incident lists it had not delivered), and says what it found.
void OpenCountStore(stats::StatsCollector& c) {
  const std::string path = RootPath(stats::kCountStorePath);
  if (Error err = OsFs().MkdirAll(path.substr(0, path.rfind('/')), 0700)) {
    S().Warnf("counts are kept in this process only: {}", err);
  }
  stats::CountStore::OpenReport r;
  std::unique_ptr<stats::CountStore> store = stats::CountStore::Open(path, c.Layouts(), r);
  if (!r.lost.empty()) {
    S().Errorf("count store {} cannot be used ({}): what it held is lost", path, r.lost);
  }
  if (!r.not_kept.empty()) {
    S().Warnf("counts are kept in this process only, a crash loses them: {}", r.not_kept);
  }
  if (r.taken_over) {
    S().Infof("counts: took over {} keys and {} incident lists waiting for delivery from the process before", r.keys,
              r.pending);
  }
  if (r.restored_rule >= 0) {
    S().Infof("counts: a submission of the process before was cut short: rule {} is as it was before it",
              store->Section(r.restored_rule).layout.name);
  }
  if (r.resumed_submission) S().Info("counts: completed the submission the process before was building");
  if (!r.gone_rules.empty()) {
    std::string names;
    for (const std::string& n : r.gone_rules) names += (names.empty() ? "" : ", ") + n;
    S().Infof("counts: rules no longer in the rules file: {}: what they had counted is submitted", names);
  }
  c.AttachStore(std::move(store));
  // The NFLOG receiving thread reads into the store: a datagram it has begun
  // to count is finished by the next process if this one dies.
  SetProcessBatchJournal(c.Store().Inflight());
}

// Wraps a task body so that every way out passes through fault capture.
std::function<Error()> Guarded(std::function<void()> body) {
  return [body = std::move(body)] {
    RunGuarded(body);
    return Error();
  };
}

// The operations armed along start-up, run in this order on every way out.
struct Armed {
  std::function<void()> stop_profiler;
  std::function<void()> stop_metrics;
  std::function<void()> stop_textfile;
  const Observability* final_textfile = nullptr;  // written once more after the client stopped
  std::function<void()> final_delivery;  // what the rules still hold, before the collector closes
  stats::StatsCollector* collector = nullptr;
  api::Client* client = nullptr;  // also arms the "exited" line
  bool recovery = false;
  // Cuts the client's transfers when the stop begins; ended and joined first
  // on the way out.
  std::thread cutter;
  Signal cutter_done;
};

// The two ready signals. Tasks raise them, so they belong to the caller and
// outlive the task group (also when start-up is left by a fault after tasks
// have started: the tasks run on until the group is joined).
struct ReadySignals {
  Signal request;
  Signal accounting;
  Signal nflog;  // the NFLOG group is being read: "active" means counting
  ReadinessWait waiting;  // what the readiness still waits for, told
};

// Start-up steps 8 to 19 (everything after logging is configured). Faults
// propagate to the caller, which joins the group and runs the armed shutdown
// steps.
void Run(const config::Arguments& args, Armed& armed, Signal& stop, ReadySignals& ready,
         std::unique_ptr<api::Client>& client, std::unique_ptr<CountingSender>& counting,
         std::unique_ptr<stats::StatsCollector>& collector, Observability& obs, TaskGroup& group) {
  Signal& request_ready = ready.request;
  Signal& accounting_ready = ready.accounting;
  OnceRaiser raise_request_ready(request_ready);
  OnceRaiser raise_accounting_ready(accounting_ready);
  OnceRaiser raise_nflog_ready(ready.nflog);
  armed.recovery = true;

  Loaded cfg = loadConfig(RootPath(args.ConfigFilePath));

  InstallGatewayReporting();
  // The delivery path: a JetStream cluster when one is configured, otherwise
  // the spool or the correlation service.
  client = fleet::Enabled() ? fleet::NewClient() : api::NewClient();
  if (Error err = client->Start()) {
    S().Fatalf("failed to start correlation API: {}", err);
  }
  armed.client = client.get();
  // A stop (or a reload) does not wait on a correlation service that hangs:
  // transfers in progress end at once, and what the tasks still send ends
  // within kStopSendLimit; the final submission then gets its own attempt.
  // An observer, not a task: it keeps no daemon with nothing to do alive.
  armed.cutter = std::thread([&stop, &done = armed.cutter_done, c = client.get()] {
    if (Signal::WaitAny({&stop, &done}) == 0) c->Stopping(std::chrono::steady_clock::now() + kStopSendLimit);
  });

  // Sockets an earlier process kept for sources this configuration does not
  // run are given up, so that nothing goes on queueing into them.
  if (systemd::FdStore* store = process().store.get()) {
    std::vector<std::string> wanted;
    if (!args.NoDaemon && cfg.ok) {
      wanted.emplace_back(nflog::kStoreName);
      wanted.emplace_back(reqwarden::kStoreName);
    }
    if (utils::IsDistroSupported()) wanted.emplace_back(cgroups_collector::kStoreName);
    for (const std::string& name : store->ReleaseUnwanted(wanted)) {
      S().Warnf("closing the stored socket {}: this configuration does not use it", name);
    }
  }

  // Submitters send through a counting view of the client (self-observation).
  counting = std::make_unique<CountingSender>(*client);
  CountingSender& sender = *counting;
  if (args.NoDaemon || !cfg.ok) {
    raise_request_ready();
    raise_nflog_ready();
  } else {
    if (cfg.groups.IPv4 != cfg.groups.IPv6 || cfg.groups.IPv4 == 0) {
      throw Fault(fmt::format("invalid ipv4/ipv6 group values: {{IPv4:{} IPv6:{}}}", cfg.groups.IPv4, cfg.groups.IPv6));
    }
    collector = stats::NewStatsCollector(cfg.rules);
    OpenCountStore(*collector);
    collector->Start();
    armed.collector = collector.get();
    stats::StatsCollector& c = *collector;
    // Once every task has ended (the sources have read what was queued for
    // them and the submitter is done), the rules' counts since the last
    // submission go out in one last one, so a stop loses none of them.
    armed.final_delivery = [&c, &sender] {
      stats::submitFinalIncidents(c, sender);
      LogCounters(sender);
    };
    const uint16_t nflog_group = cfg.groups.IPv4;

    group.Go(Guarded([&stop, &c, &ready, nflog_group, raise_nflog_ready] {
      retryWithDBackoff(
          setupRetryTickerOpts(),
          [&] {
            Error err = nflog::RunFirewallLogTask(nflog_group, c.Packets, c.Outgoing, stop, ProcessSocketStore(),
                                                  raise_nflog_ready);
            if (err && !ready.nflog.Raised()) ready.waiting.Waiting(fmt::format("NFLOG group {}", nflog_group), err);
            return err;
          },
          stop);
    }));
    // Sandboxed runs (EVENTRELAY_ROOT) may name another owner for the socket.
    const reqwarden::SocketPlace place = reqwarden::DefaultSocketPlace();
    group.Go(Guarded([&stop, &c, &ready, raise_request_ready, place] {
      retryWithDBackoff(
          setupRetryTickerOpts(),
          [&] {
            Error err = reqwarden::RunBlockedRequestTask(place, raise_request_ready, c.Requests, stop);
            if (err && !ready.request.Raised()) ready.waiting.Waiting("the blocked-request socket", err);
            return err;
          },
          stop);
    }));
    group.Go(Guarded([&stop, &sender] {
      runEvery([&] { proc::submitStats(sender); }, kHostStatsPeriod, stop);
    }));
    Duration period = args.IncidentSubmitPeriod;
    if (period <= Duration::zero()) {
      S().Warnf("incident submit period {} is not positive, using 1m0s", period.count());
      period = 1min;
    }
    group.Go(Guarded([&stop, &c, &sender, period] {
      runEvery(
          [&] {
            stats::submitIncidents(c, sender, SystemClock(), &stop);
            LogCounters(sender);
          },
          period, stop);
    }));
  }

  if (utils::IsDistroSupported()) {
    cgroups_collector::AccountingOptions opts;
    opts.CollectInterval = args.CollectInterval;
    opts.SaveInterval = args.SaveInterval;
    opts.ReportInterval = args.ReportInterval;
    group.Go([opts, &sender, raise_accounting_ready, &stop] {
      return RunGuarded(
          [&] { return cgroups_collector::RunAccountingTask(opts, sender, raise_accounting_ready, stop); });
    });
  } else {
    raise_accounting_ready();
  }

  DaemonMetrics::Sources sources;
  sources.sender = &sender;
  sources.started = obs.started;
  if (collector) {
    for (const auto& [name, sink] : collector->Packets) sources.incoming_rules.push_back(name);
    for (const auto& [name, sink] : collector->Outgoing) sources.outgoing_rules.push_back(name);
  }
  obs.page = std::make_unique<DaemonMetrics>(sources);
  const DaemonMetrics& page = *obs.page;
  profiler::SetMetricsSource([&page] {
    std::string text;
    page.Render(text);
    return text;
  });

  armed.stop_profiler = profiler::Start();
  if (const std::string listen = TrimmedEnv(kMetricsListenEnv); !listen.empty()) {
    auto server = metrics::Listen(listen, [&page](std::string& out) { page.Render(out); });
    if (!server.ok()) {
      S().Errorf("failed to start metrics endpoint: {}", server.error());
    } else {
      obs.server = std::move(*server);
      S().Infow("metrics endpoint listening", {logger::Str("address", obs.server->Address())});
      armed.stop_metrics = [&obs] {
        obs.server->Stop();
        S().Info("metrics endpoint stopped");
      };
    }
  }
  obs.textfile_dir = TrimmedEnv(kMetricsTextfileEnv);
  if (!obs.textfile_dir.empty()) {
    obs.textfile = std::make_unique<metrics::Textfile>(obs.textfile_dir, metrics::kTextfileName);
    // A page now, then one per submit period until shutdown, which writes the
    // last one after the client has flushed.
    const Duration period = args.IncidentSubmitPeriod > Duration::zero() ? args.IncidentSubmitPeriod : Duration(1min);
    obs.textfile_writer = std::thread([&obs, period] {
      (void)RunGuarded([&] {
        do {
          obs.WriteTextfile();
        } while (!obs.textfile_stop.WaitFor(period));
        return Error();
      });
    });
    armed.stop_textfile = [&obs] {
      obs.textfile_stop.Raise();
      obs.textfile_writer.join();
    };
    armed.final_textfile = &obs;
  }

  waitForSocketSetup(request_ready, stop);
  waitForSocketSetup(accounting_ready, stop);
  waitForSocketSetup(ready.nflog, stop);

  (void)systemd::SdNotify("READY=1");
  ready.waiting.Done();
  S().Info("started");

  if (args.NoDaemon) {
    // Lives for one report and the grace period, then stops itself. The wait
    // ignores the stop signal; a non-positive total ends it at once.
    Duration life = args.ReportInterval + args.GraceInterval;
    if (life > Duration::zero()) SystemClock().Sleep(life);
    if (::kill(::getpid(), SIGTERM) != 0) {
      S().Errorf("failed to send SIGTERM: {}", std::strerror(errno));
    } else {
      // Draining starts from the stop signal the watcher raises on that
      // SIGTERM; without tasks nothing else would wait for it, and the
      // process could end before the watcher has taken (and logged) it.
      stop.WaitFor(kSelfStopWait);
    }
    (void)systemd::SdNotify("STOPPING=1");
  }

  if (Error err = group.Wait()) S().Error(err.Message());
}

}  // namespace

int Main(int argc, char** argv) {
  const SysTime started = std::chrono::system_clock::now();
  // Writes to a closed pipe or socket fail with EPIPE instead of ending us.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so every thread inherits the mask and only the
  // watcher receives SIGINT/SIGTERM.
  BlockStopSignals();

  std::string program = config::ProgramName(argc > 0 ? argv[0] : "");
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) rest.emplace_back(argv[i]);
  config::Arguments args;
  if (Error err = args.Parse(program, rest)) {
    fmt::print(stderr, "Arguments error: {}\n", err);
    return 1;
  }
  if (args.Version) {
    fmt::print("{}\n", kBuildVersion);
    return 0;
  }
  if (const char* check = std::getenv(kCheckRulesEnv); check && std::string_view(check) == "1") {
    return RunRulesCheck(RootPath(args.ConfigFilePath));
  }
  if (const char* pid = std::getenv(kReloadPidEnv); pid && *pid) return RunReloadRequest(program, pid);
  // The sockets an earlier process kept (a restart, a crash, a reload): taken
  // before any thread or child process exists, so that no child inherits
  // them. Keeping new ones needs a service manager.
  process().store = systemd::FdStore::FromEnvironment(
      [](const Error& err) { S().Errorf("failed to keep a socket with the service manager: {}", err); });
  SetProcessSocketStore(process().store.get());
  // The package managers take tens of milliseconds to answer; ask them now,
  // while logging and the rules are set up. The client takes the answers
  // (and logs them) at its turn.
  api::packages::Prefetch(api::kAgentPackage);

  auto [reporting, cfg_err] = agent::ReadConfig(RootPath(kSuiteConfigPath));
  if (cfg_err) S().Errorf("failed to read castellan config: {}", cfg_err);

  ConfigureLogging(reporter::DefaultDSN(), reporting, args.TraceLogging);
  // Every task body runs under fault capture from here on; the handler
  // reports (when the switch is on) and ends the process.
  SetFaultHandler(reporter::CapturePanic);
  S().Infof("starting, version {}", kBuildVersion);
  if (!process().store->NotKeptReason().empty()) {
    S().Warnf("{}: the sockets are not kept across restarts", process().store->NotKeptReason());
  }

  if (!process().store->Passed().empty()) {
    std::string names;
    for (const std::string& n : process().store->Passed()) names += (names.empty() ? "" : ", ") + n;
    S().Infof("taking over the sockets the service manager kept: {}", names);
  }

  Signal stop;
  SignalWatcher watcher;
  // A reload is refused while the rules file has a problem: the running
  // daemon goes on counting with the rules it has.
  const std::string rules_path = RootPath(args.ConfigFilePath);
  // RELOADING=1 goes out first: the manager then waits for the READY=1 of
  // the new image (or of this one, after a refusal) before it reports the
  // reload done, however soon the reload command that signalled us ends.
  // The refusal also goes to the unit's status text, where the operator who
  // reloaded sees it; an approved reload clears what an earlier one left.
  const auto approve_reload = [rules_path] {
    (void)systemd::SdNotify("RELOADING=1");
    if (Error err = CheckRules(rules_path)) {
      S().Errorf("reload refused: {}", err);
      (void)systemd::SdNotify("STATUS=reload refused: " + err.Message());
      (void)systemd::SdNotify("READY=1");
      return false;
    }
    (void)systemd::SdNotify("STATUS=");
    S().Info("reloading: handing over to a new process with the new rules");
    // The sockets go to the new image through the exec: the sources leave
    // them as they stand, with a service manager or without.
    process().store->SetHandingOver(true);
    return true;
  };
  if (Error err = watcher.Start(stop, approve_reload)) {
    // SIGINT and SIGTERM are blocked in every thread; with no watcher to take
    // them only SIGKILL could end the daemon, without its shutdown. Refuse to
    // start instead (the service manager restarts us).
    S().Errorf("failed to set up signal handling: {}", err);
    fmt::print(stderr, "failed to set up signal handling: {}\n", err);
    return 1;
  }

  Armed armed;
  ReadySignals ready;  // declared before the group: outlives every task
  std::unique_ptr<api::Client> client;
  std::unique_ptr<CountingSender> counting;
  std::unique_ptr<stats::StatsCollector> collector;
  Observability obs;  // after the sender: its page reads the sender's counts
  obs.started = started;
  std::optional<std::string> fault;
  {
    TaskGroup group;
    try {
      Run(args, armed, stop, ready, client, counting, collector, obs, group);
    } catch (const std::exception& e) {
      fault = e.what();
      // Tasks already started end on the stop signal; join them before
      // anything they use is closed.
      stop.Raise();
      (void)group.Wait();
    }
  }

  // Shutdown, in order; steps never armed are skipped. Every step runs: a
  // fault in one (a DPANIC entry in debug mode, say) is kept, like a fault of
  // start-up, and ends the process after the recovery step.
  const auto step = [&fault](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      if (!fault) fault = e.what();
    } catch (...) {
      if (!fault) fault = "unknown fault";
    }
  };
  if (armed.cutter.joinable()) {
    armed.cutter_done.Raise();
    armed.cutter.join();
  }
  if (armed.stop_profiler) step(armed.stop_profiler);
  if (armed.stop_metrics) step(armed.stop_metrics);
  if (armed.stop_textfile) step(armed.stop_textfile);
  if (armed.client) step([&] { armed.client->FinalAttempt(std::chrono::steady_clock::now() + kFinalSendLimit); });
  if (armed.final_delivery) step(armed.final_delivery);
  if (armed.collector) {
    step([&] {
      SetProcessBatchJournal(nullptr);
      armed.collector->Close();
    });
  }
  if (armed.client) {
    step([] { S().Info("exited"); });
    step([&] {
      if (Error err = armed.client->Stop()) S().Errorf("failed to stop correlation API: {}", err);
    });
  }
  // The last page holds what the shutdown flushed.
  if (armed.final_textfile) step([&] { armed.final_textfile->WriteTextfile(); });
  // A reload hands over to a new image of the program, which tells the
  // service manager that it is ready again: no STOPPING=1 then.
  process().reload = watcher.ReloadPending() && !fault;
  // Chosen (and logged) while the log is still open.
  if (process().reload) process().program = ReloadProgram();
  if (armed.recovery) {
    if (!process().reload) (void)systemd::SdNotify("STOPPING=1");
    if (fault) {
      S().Error(*fault);
      return 1;
    }
  }
  if (fault) {
    fmt::print(stderr, "{}\n", *fault);
    return 1;
  }
  if (reporter::Enabled()) reporter::Flush();
  return 0;
}

void ReexecIfReloading(char** argv) {
  if (!process().reload) return;
  if (process().store) {
    if (Error err = process().store->HandOverEnvironment()) {
      S().Errorf("failed to reload: {}", err);
      EndProcess(1);
    }
  }
  // The program file as installed now: after a package upgrade the running
  // image's file is gone and a new one stands at its path; the same
  // arguments.
  ::execv(process().program.c_str(), argv);
  const int e = errno;
  S().Errorf("failed to reload: exec: {}", std::strerror(e));
  fmt::print(stderr, "failed to reload: exec: {}\n", std::strerror(e));
  EndProcess(1);
}

}  // namespace evr::eventrelay
