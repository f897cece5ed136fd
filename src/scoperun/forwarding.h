// Signal forwarding for the length of a run: every catchable signal that
// reaches the wrapper is passed on to the command's process group, once;
// stops of the command are mirrored by the wrapper (so that the caller sees
// the job stopped) and its continuation continues the command, with the
// terminal's foreground handed back. The signal handler sends the signals
// itself; the run's thread reads what the handler left (sends still to do,
// failed sends, changes of the command's state) through ReadFd and Drain.
// Process-wide: one run at a time per process.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "core/error.h"
#include "scoperun/sentry.h"

namespace evr::scoperun {

// Whether a signal came after the command had ended: the run then stops
// passing output on and finishes.
bool EndRequested();

// Marks the run's thread as writing to a destination that may never take
// the data: a signal that comes after the command's end then ends the
// wrapper at once.
class WritingOutput {
 public:
  WritingOutput();
  ~WritingOutput();
  WritingOutput(const WritingOutput&) = delete;
  WritingOutput& operator=(const WritingOutput&) = delete;
};

class SignalForwarder {
 public:
  // Takes over every catchable signal the caller does not ignore (those it
  // ignores stay ignored, and the command inherits that), except SIGPIPE,
  // which the wrapper ignores for its own writes. SIGCHLD is taken in any
  // case: a caller that ignores it would otherwise have the kernel reap the
  // command.
  Error Start();
  // The dispositions the command starts with, for the signals the wrapper
  // changed: default, or ignored where the caller ignores them. Valid while
  // the forwarder lives.
  const int* CommandSigs() const { return cmd_sigs_; }
  const bool* CommandIgnores() const { return cmd_ignore_; }
  size_t CommandSigCount() const { return n_cmd_; }
  // From now on signals go straight to the command (pid leads its process
  // group); tty is the terminal the command holds the foreground of, -1 for
  // none.
  void SetTarget(pid_t pid, int pidfd, int tty);
  // The command has been waited for: a signal still to send finds it gone,
  // as a send to its process descriptor would. Without a descriptor the
  // handler stops sending before the wait, so that a reused pid is never hit.
  void BeforeWait();
  void AfterWait() { waited_ = true; }
  // Restores the previous handling; records already left stay readable.
  void Stop();
  int ReadFd() const { return fds_[0]; }
  // Sends the signals that came before the command started, reports every
  // send that failed (forwarding goes on after a failure), and mirrors a
  // stop of the command.
  void Drain(sentryLogger& log);
  ~SignalForwarder();

 private:
  void MirrorStop();

  int fds_[2] = {-1, -1};
  bool active_ = false;
  bool waited_ = false;
  pid_t pid_ = 0;
  int pidfd_ = -1;
  int tty_ = -1;
  struct sigaction old_[NSIG] {};
  bool taken_[NSIG] = {};
  int cmd_sigs_[NSIG] = {};
  bool cmd_ignore_[NSIG] = {};
  size_t n_cmd_ = 0;
};

}  // namespace evr::scoperun
