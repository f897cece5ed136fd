// Changing the rules without losing counts: the rules check that an operator
// (and the unit's reload) runs before a change, and the in-place reload that
// hands the running daemon's kept sockets to a new image of the program.
// Main thread only, except CheckRules (any thread).
#pragma once

#include <string>

#include "core/error.h"

namespace evr::eventrelay {

// Set to 1, the program checks the rules file (the -config option names it)
// instead of running the daemon: exit status 0, or 1 with the problem.
inline constexpr char kCheckRulesEnv[] = "EVENTRELAY_CHECK_RULES";

// Checks the rules file at path with the daemon's own loader: success, or
// the first problem as "<path>: <reason>" (the reason names its line where
// the file has one): unreadable or malformed, no rules, or NFLOG groups the
// daemon refuses.
Error CheckRules(const std::string& path);

// The check as a program: prints "<path>: ok" on standard output and returns
// 0 (after "<path>: warning: ..." on standard error for each rule that loads
// but cannot work as meant), or prints the problem on standard error and
// returns 1.
int RunRulesCheck(const std::string& path);

// Set to the running daemon's process ID (the unit's reload command passes
// $MAINPID), the program asks that daemon to reload: it checks the rules
// file the daemon would load (its -config argument and EVENTRELAY_ROOT,
// read from its command line and environment), and only when the file is
// fine sends it SIGHUP. Exit status 0 when asked, 1 with the problem on
// standard error otherwise.
inline constexpr char kReloadPidEnv[] = "EVENTRELAY_RELOAD_PID";
int RunReloadRequest(const std::string& program, const std::string& pid);

// The program file a reload executes, by its path: the running image's own,
// unless the package has replaced it (the image's file is deleted and a
// program stands at its path), then the installed one. Logs which when they
// differ. Only when the image's file is gone and nothing stands at its path
// is it "/proc/self/exe".
std::string ReloadProgram();

// Names the process (its "comm", what ps, pgrep and the service manager
// show) after the last component of argv0 when the kernel named it
// otherwise: a reload that had to execute "/proc/self/exe" would leave it
// "exe". Called first thing in main.
void KeepProgramName(const char* argv0);

}  // namespace evr::eventrelay
