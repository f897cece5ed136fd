/*
 * Sets up the reporting client first, then the logger, then the sink that joins them, because the
 * sink attaches to the current client. A failure in either reporting step is logged and the
 * remaining steps still run.
 */
#include "eventrelay/logging.h"

#include "core/paths.h"
#include "logger/logger.h"
#include "reporter/hostinfo.h"
#include "reporter/reporter.h"
#include "reporter/sentry_sink.h"

namespace evr::eventrelay {

void ConfigureLogging(const std::string& dsn, bool reporting_enabled, bool trace) {
  reporter::ClientOptions opts;
  opts.dsn = dsn;
  opts.attach_stacktrace = true;
  opts.release = kBuildVersion;
  opts.max_breadcrumbs = 10;
  opts.before_send = reporter::TagHost;
  if (Error err = reporter::Init(std::move(opts), kFlushTimeout)) {
    // The logger is not configured yet, so this message appears on standard error.
    logger::S().Errorf("failed to initialize reporter: {}", err);
  }
  if (reporting_enabled) reporter::Enable();

  logger::LogConfig cfg;
  cfg.log_files = {RootPath(kLogFileRoot) + kLogFileName};
  cfg.debug = trace || logger::DebugFromEnv();
  cfg.level = 0;
  logger::Configure(cfg);

  reporter::SinkOptions sink;
  sink.tags_file = RootPath(kTagsFile);
  if (Error err = reporter::AddSentryHandler(reporter::Current(), sink)) {
    logger::S().Errorf("Unable to add sentry handler: {}", err);
  }
}

}  // namespace evr::eventrelay
