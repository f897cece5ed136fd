#include "scoperun/scoperun.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "agent/agent.h"
#include "core/fault.h"
#include "core/paths.h"
#include "core/quote.h"
#include "reporter/dsn.h"
#include "scoperun/cgroup.h"
#include "scoperun/extras_loader.h"
#include "scoperun/options.h"
#include "scoperun/sentry.h"
#include "scoperun/time_reporter.h"
#include "scoperun/wrapper.h"
#include "utils/release.h"

namespace evr::scoperun {

namespace {
void PrintErr(const std::string& s) {
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
}
}  // namespace

int Main(const std::vector<std::string>& args) {
  // Before anything is opened: /dev/null on closed standard descriptors,
  // and SIGPIPE ignored (a failed write of the command's output is handled;
  // the command gets the caller's handling back).
  PrepareProcess();

  Options opts;
  if (ParseOptions(args, reporter::DefaultDSN(), &opts)) return 2;

  bool reporting = false;
  auto [enabled, cfg_err] = agent::ReadConfig(RootPath(agent::kConfigPath));
  if (cfg_err) {
    PrintErr(fmt::format("failed to read castellan config: {}", cfg_err));
  } else {
    reporting = enabled;
  }
  sentryLogging sentry(opts.sentry, reporting, NewModuleReportClient);
  if (reporting) {
    if (Error err = sentry.Init()) {
      PrintErr(fmt::format("failed to init sentry logger: {}", err));
      sentry.set_enabled(false);
    }
  }
  // A fault that ends the run is reported as a crash event and goes on; the
  // handler is removed before the reporting it uses.
  SetFaultHandler([&sentry](std::exception_ptr fault) { sentry.CatchPanic(fault); });
  struct RemoveHandler {
    ~RemoveHandler() { SetFaultHandler(nullptr); }
  } remove_handler;

  if (opts.command.empty()) {
    PrintErr("wrapper: at least command name or path is required\n");
    return 1;
  }
  if (opts.report_time && opts.report_slice.empty()) {
    PrintErr("wrapper: --report-slice should be specified\n");
    return 1;
  }

  // The distribution check warns on a host without systemd: only a run that
  // asked for placement or time reporting has anything to be warned about.
  const bool wanted = !opts.accounting.empty() || opts.report_time;
  const bool allowed = wanted && utils::IsDistroSupported() && isRoot();

  if (!opts.accounting.empty() && allowed) {
    ModuleUnitStarter units;
    if (Error err = useControlGroup(opts.accounting, units)) {
      Error placement =
          Error::WithCause(fmt::format("failed to set accounting for {}: {}", QuoteGo(opts.command), err), err);
      // A refused --accounting value is the caller's mistake: say so on the
      // terminal too, not only to error reporting (which may be off).
      if (err.Is(ErrInvalidGroupPath)) PrintErr(placement.Message() + "\n");
      sentry.Catch(placement);
    }
  }

  RunFunc run = runWrapper;
  client::UnixDialer dialer;
  if (opts.report_time && allowed) {
    TimeReporterOptions t;
    t.clock = &SystemClock();
    t.run = runWrapper;
    t.timeout = kReportTimeout;
    t.dialer = &dialer;
    t.network = "unix";
    t.address = RootPath(kTimeSocketPath);
    t.message_fd = STDERR_FILENO;
    t.slice = opts.report_slice;
    run = timeReporter(std::move(t));
  }
  const int status = run(sentry, opts.command, opts.args, STDOUT_FILENO, STDERR_FILENO);
  // A command ended by a signal ends the wrapper the same way once everything
  // is reported, so that its caller sees the death by signal (a shell stops
  // its loop at Ctrl-C, xargs stops, bash says "Killed").
  EndLikeTheCommand(status);
  return status;
}

}  // namespace evr::scoperun
