// Running the wrapped command: the command line's program (searched in PATH
// when it has no slash) with the caller's standard input, and its outputs
// handled per kind (outputs.h: terminals and files are the command's own,
// pipes, sockets and /dev/null pass through a pipe of the wrapper's, which
// keeps their tail); in a process group of its own that holds the
// terminal's foreground while it runs, with every signal that reaches the
// wrapper passed on to that group once and its stops mirrored
// (forwarding.h); killed when the wrapper dies; its end turned into the
// wrapper's exit status (ending.h). No thread is started: the calling thread
// copies the output and notices the command's end from one poll loop, and
// the signal handler sends the signals on itself. One run at a time per
// process (the forwarding installs process-wide signal handlers for the
// length of the run).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "scoperun/outputs.h"
#include "scoperun/sentry.h"

namespace evr::scoperun {

// The shape shared by runWrapper and the function timeReporter returns:
// (reporter, command, arguments, stdout fd, stderr fd) -> exit status.
using RunFunc = std::function<int(sentryLogger&, const std::string& command,
                                  const std::vector<std::string>& args, int out_fd, int err_fd)>;

// Runs the command and returns its status: N for exit N, 128+S for signal S,
// 255 for any other end, 1 when it could not be started (reported through
// `log`, with no error returned) or the wait failed (copying its output
// failed, for example). The error names how the command ended. The tails get
// what the report may carry of each output (outputs.h). A fault (exception)
// while the command runs is passed on only once the command has ended and
// was waited for.
struct ExecResult {
  int status = 0;
  Error err;
};
ExecResult execWrapper(sentryLogger& log, const std::string& command, const std::vector<std::string>& args,
                       int out_fd, int err_fd, RingBuffer& out_tail, RingBuffer& err_tail);

// execWrapper with two 4096-byte tails; an error is reported with the command
// line, the status and both tails.
int runWrapper(sentryLogger& log, const std::string& command, const std::vector<std::string>& args, int out_fd,
               int err_fd);

// Whether the real user id is 0.
bool isRoot();

// Called first by the program, before it opens anything: puts /dev/null on
// each closed standard descriptor (a job runner may start it with 0, 1 or 2
// closed; the wrapper's own pipes must never take their place), notes
// whether the caller ignores SIGPIPE (then so does the command), ignores
// SIGPIPE for the wrapper itself, whose failed writes are handled as errors,
// and moves the caller's standard input aside for the command.
void PrepareProcess();

// The signal that ended the last command this process ran, 0 when it exited
// or never started.
int LastCommandSignal();

// After the run and its reports: when the command was ended by a signal and
// status is the status formed from it, ends the process by the same signal
// (without a core file), so that the caller sees the death by signal it
// would have seen without the wrapper; otherwise, or when the caller ignores
// that signal, returns.
void EndLikeTheCommand(int status);

}  // namespace evr::scoperun
