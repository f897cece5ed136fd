// The daemon's main routine: start-up in a fixed order, the task group, the
// readiness report, and shutdown in a fixed order. Runs on the main thread.
#pragma once

#include <string>
#include <vector>

namespace evr::eventrelay {

inline constexpr char kSuiteConfigPath[] = "/etc/sysconfig/castellan/castellan-merged.config";

// argv-style entry; returns the process exit status.
int Main(int argc, char** argv);

}  // namespace evr::eventrelay
