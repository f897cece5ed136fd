// Optional profiling HTTP endpoint, switched on by PPROF_ENABLE=<host:port>
// or PPROF_ENABLE=<absolute path> (a Unix socket only root can connect to).
// Start and the returned stop operation are called from the main thread; the
// server runs on a thread of its own. Logs go through the field logger L().
#pragma once

#include <functional>
#include <string>

namespace evr::profiler {

// Starts the endpoint when PPROF_ENABLE (trimmed) is not empty and returns the
// operation that stops it (gracefully, at most 5 seconds) and joins its
// thread. Without an endpoint the stop operation does nothing.
std::function<void()> Start();

// Serves the text returned by source at "/metrics" (Prometheus text format)
// on the endpoint started after this call. Call before Start.
void SetMetricsSource(std::function<std::string()> source);

}  // namespace evr::profiler
