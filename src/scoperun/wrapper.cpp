// The run of the command: set-up, the wait with its output and signals, and
// the result (see wrapper.h).
#include "scoperun/wrapper.h"

#include <errno.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fault.h"
#include "core/fd.h"
#include "core/quote.h"
#include "scoperun/ending.h"
#include "scoperun/forwarding.h"
#include "scoperun/spawn.h"

namespace evr::scoperun {

bool isRoot() { return getuid() == 0; }

namespace {

// Hands the terminal back to the wrapper's group when the command's group
// still holds it.
void TakeTerminalBack(int tty, pid_t command) {
  if (tty >= 0 && tcgetpgrp(tty) == command) GiveTerminal(tty, getpgrp());
}

}  // namespace

ExecResult execWrapper(sentryLogger& log, const std::string& command, const std::vector<std::string>& args,
                       int out_fd, int err_fd, RingBuffer& out_tail, RingBuffer& err_tail) {
  return RunGuarded([&]() -> ExecResult {
    // Said on the wrapper's stderr as one line (a caller may have no error
    // reporting) and reported.
    auto start_failed = [&](const Error& cause) {
      ReleaseCallerStdin();
      Error failed = Error::WithCause(fmt::format("failed to start {}: {}", QuoteGo(command), cause), cause);
      (void)WriteFully(err_fd, "wrapper: " + failed.Message() + "\n");
      log.Catch(failed);
      return ExecResult{1, Error()};
    };
    (void)ResultOf(0, Error());  // no signal ended a command yet
    Outputs outputs(out_tail, err_tail);
    if (Error err = outputs.Open(out_fd, err_fd)) return start_failed(err);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(command.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    SignalForwarder signals;
    if (Error err = signals.Start()) {
      signals.Stop();
      return start_failed(err);
    }
    Fd tty = TerminalToHandOver({CallerStdin(), out_fd, err_fd});
    CommandSetup setup;
    setup.in_fd = CallerStdin() > 2 ? CallerStdin() : -1;
    setup.out_fd = outputs.CommandFd(0);
    setup.err_fd = outputs.CommandFd(1);
    setup.tty_fd = tty.get();
    setup.sigs = signals.CommandSigs();
    setup.ignore = signals.CommandIgnores();
    setup.nsigs = signals.CommandSigCount();
    std::string tried;
    pid_t pid = Spawn(command, argv.data(), setup, &tried);
    const int spawn_errno = errno;
    ReleaseCallerStdin();
    outputs.CommandStarted();
    if (pid < 0) {
      // A child that took the terminal before its exec failed gives it back.
      if (tty && tcgetpgrp(tty.get()) != getpgrp()) GiveTerminal(tty.get(), getpgrp());
      signals.Stop();
      return start_failed(ExecError(command, tried, spawn_errno));
    }

    Fd pidfd(AboveStandard(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))));
    signals.SetTarget(pid, pidfd.get(), tty.get());
    int st = 0;
    pid_t w = -1;
    int wait_errno = 0;
    bool waited = false;
    Error copy_err;
    try {
      copy_err = outputs.Supervise(log, signals, pid, pidfd.get());
      TakeTerminalBack(tty.get(), pid);
      signals.BeforeWait();
      do {
        w = waitpid(pid, &st, 0);
      } while (w < 0 && errno == EINTR);
      wait_errno = errno;
      waited = true;
      signals.AfterWait();
    } catch (...) {
      // The fault goes on once the command is over (the caller ends the
      // wrapper by it); the command never outlives the wrapper.
      if (!waited) {
        outputs.PassUntilEnd(pid, pidfd.get());
        TakeTerminalBack(tty.get(), pid);
        signals.BeforeWait();
        int fst;
        while (waitpid(pid, &fst, 0) < 0 && errno == EINTR) {
        }
        signals.AfterWait();
      }
      throw;
    }
    Error wait_err = w < 0 ? Error::Errno("wait", wait_errno) : Error();

    // Signals that came in meanwhile went to the (now ended) command; the
    // failed sends are reported.
    signals.Stop();
    signals.Drain(log);
    outputs.Finish();

    if (wait_err) return ExecResult{1, wait_err};
    return ResultOf(st, copy_err);
  });
}

int runWrapper(sentryLogger& log, const std::string& command, const std::vector<std::string>& args, int out_fd,
               int err_fd) {
  RingBuffer out_tail(kTailSize), err_tail(kTailSize);
  ExecResult r = execWrapper(log, command, args, out_fd, err_fd, out_tail, err_tail);
  if (r.err) {
    std::string line = command;
    for (const auto& a : args) line += " " + a;
    ContextMap ctx{{"command", line}, {"error", r.err.Message()}};
    std::string msg = fmt::format("Command {} returned non-zero code {},\n\t\tStdout: {},\n\t\tStderr: {}\n",
                                  QuoteGo(command), r.status, out_tail.String(), err_tail.String());
    log.CatchWithContext(msg, &ctx);
  }
  return r.status;
}

}  // namespace evr::scoperun
