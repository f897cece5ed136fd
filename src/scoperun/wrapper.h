// Running the wrapped command: the command line's program (searched in PATH
// when it has no slash) with stdin from /dev/null, its stdout and stderr
// passed through as they are written and their last 4096 bytes kept, SIGHUP,
// SIGINT, SIGQUIT, SIGUSR1, SIGUSR2 and SIGTERM forwarded to it (those the
// caller left ignored stay ignored, in the wrapper and in the command), and
// its end turned into the wrapper's exit status. No thread is started: the
// calling thread copies the output and notices the command's end from one
// poll loop, and the signal handler sends the signals on itself (the calling
// thread only reports failed sends and sends what came before the start).
// One run at a time per process (the forwarding installs process-wide signal
// handlers for the length of the run), and the process's only signal
// handlers should be those: the command is started from a clone that shares
// the caller's memory until its exec, which resets the wrapper's own signals
// (the forwarded ones, SIGPIPE and SIGCHLD) only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "scoperun/sentry.h"

namespace evr::scoperun {

// Keeps the last Capacity() bytes written to it. Not synchronised.
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity);
  void Write(std::string_view data);
  // The kept bytes, oldest first.
  std::string String() const;
  size_t Capacity() const { return capacity_; }

 private:
  size_t capacity_;
  std::string buf_;   // capacity_ bytes once written to
  size_t next_ = 0;   // where the next byte goes
  bool full_ = false;
};

inline constexpr size_t kTailSize = 4096;

// The shape shared by runWrapper and the function timeReporter returns:
// (reporter, command, arguments, stdout fd, stderr fd) -> exit status.
using RunFunc = std::function<int(sentryLogger&, const std::string& command,
                                  const std::vector<std::string>& args, int out_fd, int err_fd)>;

// Runs the command and returns its status: N for exit N, 128+S for signal S,
// 255 for any other end, 1 when it could not be started (reported through
// `log`, with no error returned) or the wait failed (copying its output
// failed, for example). The error names how the command ended. A fault
// (exception) while the command runs is passed on only once the command has
// ended and was waited for (or, when it cannot be, was killed).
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
// whether the caller ignores SIGPIPE (then so does the command) and ignores
// SIGPIPE for the wrapper itself, whose failed writes are handled as errors.
void PrepareProcess();

// The signal that ended the last command this process ran, 0 when it exited
// or never started.
int LastCommandSignal();

// After the run and its reports: when the command was ended by SIGINT or
// SIGQUIT and status is the status formed from it, ends the process by the
// same signal (without a core file), so that a calling shell sees the death
// by signal that stops its loop; otherwise, or when the caller ignores that
// signal, returns.
void EndLikeTheCommand(int status);

}  // namespace evr::scoperun
