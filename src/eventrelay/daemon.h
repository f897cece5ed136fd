// The daemon's main routine: start-up in a fixed order, the task group, the
// readiness report, and shutdown in a fixed order. Runs on the main thread.
#pragma once

#include <string>
#include <vector>

namespace evr::eventrelay {

inline constexpr char kSuiteConfigPath[] = "/etc/sysconfig/castellan/castellan-merged.config";

// argv-style entry; returns the process exit status.
int Main(int argc, char** argv);

// After Main: when it ended in an approved reload, replaces the process
// image with the program again (same arguments), handing the kept sockets
// over; returns only when there is no reload. A failed exec ends the process
// with status 1 (the service manager restarts it, with the sockets it
// keeps).
void ReexecIfReloading(char** argv);

}  // namespace evr::eventrelay
