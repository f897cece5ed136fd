// The daemon's set-up of logging and error reporting, run once early in
// start-up from the main thread, before any task starts.
#pragma once

#include <string>

#include "core/clock.h"

namespace evr::eventrelay {

// Directory under which the daemon's log file lives (below EVENTRELAY_ROOT).
inline constexpr char kLogFileRoot[] = "/var/log/castellan";
inline constexpr char kLogFileName[] = "/castellan-eventrelay/log.rotate";
inline constexpr char kTagsFile[] = "/var/castellan/.sentry_tags";
// How long the final flush and fault capture wait for pending reports.
inline constexpr Duration kFlushTimeout = std::chrono::seconds(5);

// In order: Init of the reporting client with dsn (an error is logged as
// "failed to initialize reporter: <error>" and set-up goes on); Enable when
// reporting_enabled; Configure with the log file and debug mode (trace or
// DEBUG=true); AddSentryHandler with the current client, the tags file and
// the default report sampling (an error is logged as "Unable to add sentry
// handler: <error>"). The client and the sink are set up whatever the switch
// says; the switch governs only fault capture and the final flush. Raises
// evr::Fault when the log file can't be opened.
void ConfigureLogging(const std::string& dsn, bool reporting_enabled, bool trace);

}  // namespace evr::eventrelay
