// The run-time report client: wraps a run function so that after the run the
// command's wall-clock time is sent, with a slice name, as one framed Msg over
// a local stream socket to the daemon. Failures print one line to the message
// stream and never change the run's status. Used on the main thread.
#pragma once

#include <string>

#include "core/clock.h"
#include "scoperun/client/dialer.h"
#include "scoperun/wrapper.h"

namespace evr::scoperun {

inline constexpr char kTimeSocketPath[] = "/var/run/castellan-eventrelay/time.sock";
inline constexpr auto kReportTimeout = std::chrono::seconds(5);

// Lines written to the message stream on a failed report.
inline constexpr char kDialFailed[] = "wrapper: failed to dial report time socket";
inline constexpr char kMarshalFailed[] = "wrapper: failed to marshal wall time";
inline constexpr char kDeadlineFailed[] = "wrapper: failed to set write deadline";
inline constexpr char kPublishFailed[] = "wrapper: failed to publish wall time into socket";

struct TimeReporterOptions {
  Clock* clock = nullptr;                   // measures the run
  RunFunc run;                              // the run being measured
  Duration timeout = kReportTimeout;        // bound of dialling and writing
  client::DialerContext* dialer = nullptr;  // how the socket is reached
  std::string network = "unix";
  std::string address;                      // socket path
  int message_fd = 2;                       // where failure lines go
  std::string slice;                        // slice the time is reported for
};

// A run function of runWrapper's shape that runs opts.run, measures it from
// before the start to after the (possible) failure report, and sends the time.
RunFunc timeReporter(TimeReporterOptions opts);

}  // namespace evr::scoperun
