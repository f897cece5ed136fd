/*
 * Sets up error reporting first and the daemon's logger second, then joins the two by adding the
 * current reporter to the logger as a handler. A failure in either reporter step is logged and
 * start-up goes on.
 */
#include "reporter/daemon_logging.h"

#include "core/paths.h"
#include "logger/logger.h"
#include "logger/sentry_sink.h"
#include "reporter/hostinfo.h"
#include "reporter/reporter.h"

namespace evr::reporter {

void ConfigureLogging(const std::string& dsn, bool reporting_enabled, bool trace) {
  ClientOptions opts;
  opts.dsn = dsn;
  opts.attach_stacktrace = true;
  opts.release = kBuildVersion;
  opts.max_breadcrumbs = 10;
  opts.before_send = TagHost;
  if (Error err = Init(std::move(opts), kFlushTimeout)) {
    logger::S().Errorf("failed to initialize reporter: {}", err);
  }
  // Init has run either way; only this call depends on the flag.
  if (reporting_enabled) Enable();

  logger::LogConfig cfg;
  cfg.log_files = {RootPath(kLogFileRoot) + kLogFileName};
  cfg.tags_file = RootPath(kTagsFile);
  cfg.debug = trace || logger::DebugFromEnv();
  cfg.level = 0;
  logger::Configure(cfg);

  if (Error err = logger::AddSentryHandler(Current())) {
    logger::S().Errorf("Unable to add sentry handler: {}", err);
  }
}

}  // namespace evr::reporter
