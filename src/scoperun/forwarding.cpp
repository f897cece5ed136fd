// Signal forwarding to the command and the mirroring of its stops (see
// forwarding.h).
//
// The signals are sent on to the command by the signal handler itself, so
// forwarding never waits for the run's thread (which may be blocked writing
// output to a slow reader). Until the command has started, and when sending
// fails, the handler leaves a record in a pipe instead: two bytes, the
// signal and 0 for "still to send", or the signal and the errno of the
// failed send. A SIGCHLD leaves the record (SIGCHLD, 0): the command's state
// changed, and the run's thread looks whether it stopped.
//
// The command leads a process group of its own, which stands in for the
// caller's job: a signal that reaches the wrapper, whether sent to its pid or
// to the job's group, goes to that group once. Signals from the terminal
// reach the command's group directly while it holds the foreground.
//
// Once the command has ended there is nothing to pass a signal to, and a
// signal whose default ends a process ends the wrapper instead: the run's
// thread stops copying the remaining output and finishes (a record wakes
// it), or, when it is held up writing to a reader that doesn't read, the
// wrapper ends by the signal at once.
#include "scoperun/forwarding.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "scoperun/ending.h"
#include "scoperun/spawn.h"

namespace evr::scoperun {

namespace {

// Write end of the current run's record pipe (-1 outside a run); a record
// that finds the pipe full is dropped.
std::atomic<int> g_signal_fd{-1};
// The command, once started: its pid (0 before) and its process descriptor
// (-1 where the kernel has none). The descriptor is stored before the pid.
std::atomic<int> g_target_pidfd{-1};
std::atomic<pid_t> g_target_pid{0};
// A signal came after the command had ended: the output copying stops.
std::atomic<bool> g_end_requested{false};
// The run's thread is in a write (or a wait for room) to a destination that
// may never take the data.
std::atomic<bool> g_writing{false};
// The wrapper is stopping itself as its command stopped: a SIGCONT that
// continues it is passed on by the run's thread, not by the handler.
std::atomic<bool> g_self_stopped{false};
pid_t g_self = 0;

// Sends sig to the command alone; 0 or the errno of the failure.
int SendTo(int pidfd, pid_t pid, int sig) {
  int rc = pidfd >= 0 ? static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)) : kill(pid, sig);
  return rc == 0 ? 0 : (errno != 0 ? errno : EINVAL);
}

// Sends sig to the command's process group, or to the command alone when it
// has left the group it was started in.
int SendToCommand(int pidfd, pid_t pid, int sig) {
  if (getpgid(pid) == pid && kill(-pid, sig) == 0) return 0;
  return SendTo(pidfd, pid, sig);
}

// Whether the command has ended (a zombie still to wait for, or waited for).
bool CommandGone(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Signals the kernel raises for a fault of the process itself.
bool IsFault(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP || sig == SIGSYS;
}
// Signals whose default action neither ends nor stops a process.
bool DefaultIgnores(int sig) { return sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH; }
bool DefaultStops(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

void Record(int fd, int sig, int e) {
  unsigned char rec[2] = {static_cast<unsigned char>(sig),
                          static_cast<unsigned char>(e > 0 && e < 256 ? e : (e == 0 ? 0 : EINVAL))};
  (void)!write(fd, rec, sizeof rec);
}

void Handle(int sig, const siginfo_t* info) {
  // Sent by a process (kill, sigqueue, tgkill) rather than raised by the
  // kernel for this process or its terminal.
  const bool sent = info != nullptr && info->si_code <= 0;
  if (IsFault(sig) && !sent) {
    // The wrapper's own fault: back to the default, which the faulting
    // instruction meets again.
    signal(sig, SIG_DFL);
    return;
  }
  if (sent && sig == SIGABRT && info->si_pid == g_self) {
    // The wrapper's own abort(): taken as without the handler.
    signal(sig, SIG_DFL);
    raise(sig);  // blocked in the handler: taken on its return
    return;
  }
  const int fd = g_signal_fd.load();
  if (fd < 0) return;
  if (sig == SIGCHLD) {
    Record(fd, SIGCHLD, 0);
    return;
  }
  const pid_t pid = g_target_pid.load();
  // What the command or its group sent (a kill of every process, say) is
  // not sent back to it.
  if (sent && pid > 0 && info->si_pid > 0 && (info->si_pid == pid || getpgid(info->si_pid) == pid)) return;
  if (pid > 0 && CommandGone(pid)) {
    if (DefaultIgnores(sig) || DefaultStops(sig)) return;
    g_end_requested.store(true);
    if (g_writing.load()) DieBy(sig);
    Record(fd, sig, 0);  // wakes the run's thread
    return;
  }
  if (sig == SIGCONT && g_self_stopped.load()) return;
  const int e = pid > 0 ? SendToCommand(g_target_pidfd.load(), pid, sig) : 0;
  if (pid <= 0 || e != 0) Record(fd, sig, e);
}

void OnSignal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  Handle(sig, info);
  errno = saved;
}

}  // namespace

bool EndRequested() { return g_end_requested.load(); }

WritingOutput::WritingOutput() { g_writing.store(true); }
WritingOutput::~WritingOutput() { g_writing.store(false); }

Error SignalForwarder::Start() {
  if (Pipe(fds_) != 0) return Error::Errno("signal pipe", errno);
  (void)fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  (void)fcntl(fds_[1], F_SETFL, O_NONBLOCK);
  // A pipe of one page keeps the queue short; more records than that are
  // dropped rather than blocking the handler.
  (void)fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  g_self = getpid();
  g_end_requested.store(false);
  g_writing.store(false);
  g_self_stopped.store(false);
  g_signal_fd.store(fds_[1]);
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  // The handler may end the process by the signal it runs for: every other
  // signal waits meanwhile.
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  n_cmd_ = 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || sig == SIGPIPE) continue;
    if (sigaction(sig, nullptr, &old_[sig]) != 0) continue;  // reserved by the C library
    const bool ignored = !(old_[sig].sa_flags & SA_SIGINFO) && old_[sig].sa_handler == SIG_IGN;
    if (ignored && sig != SIGCHLD) continue;  // left as it is, for the command too
    if (sigaction(sig, &sa, nullptr) != 0) continue;
    taken_[sig] = true;
    cmd_sigs_[n_cmd_] = sig;
    cmd_ignore_[n_cmd_++] = false;
  }
  cmd_sigs_[n_cmd_] = SIGPIPE;
  cmd_ignore_[n_cmd_++] = CallerIgnoresSigpipe();
  active_ = true;
  return Error();
}

void SignalForwarder::SetTarget(pid_t pid, int pidfd, int tty) {
  pid_ = pid;
  pidfd_ = pidfd;
  tty_ = tty;
  g_target_pidfd.store(pidfd);
  g_target_pid.store(pid);
}

void SignalForwarder::BeforeWait() {
  if (pidfd_ < 0) g_target_pid.store(0);
}

void SignalForwarder::Stop() {
  if (!active_) return;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (taken_[sig]) sigaction(sig, &old_[sig], nullptr);
  }
  g_signal_fd.store(-1);
  g_target_pid.store(0);
  g_target_pidfd.store(-1);
  active_ = false;
}

void SignalForwarder::MirrorStop() {
  if (pid_ <= 0 || waited_) return;
  siginfo_t si{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &si, WSTOPPED | WNOHANG) != 0 || si.si_pid != pid_ ||
      si.si_code != CLD_STOPPED) {
    return;
  }
  int sig = si.si_status;
  // The caller sees its job stop as it would without the wrapper: the
  // wrapper stops by the same signal (the shell then takes the terminal).
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  if (sig != SIGSTOP && sigismember(&mask, sig) == 1) sig = SIGSTOP;
  g_self_stopped.store(true);
  if (sig == SIGSTOP) {
    kill(getpid(), SIGSTOP);
  } else {
    struct sigaction dfl {}, old {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, &old);
    kill(getpid(), sig);  // stops here until continued
    sigaction(sig, &old, nullptr);
  }
  g_self_stopped.store(false);
  // Continued (or the stop was discarded, as the kernel does for an
  // orphaned group): the command goes on too, in the terminal's foreground
  // when the wrapper's group holds it again.
  if (tty_ >= 0 && tcgetpgrp(tty_) == getpgrp()) GiveTerminal(tty_, pid_);
  (void)SendToCommand(pidfd_, pid_, SIGCONT);
}

void SignalForwarder::Drain(sentryLogger& log) {
  unsigned char rec[2];
  while (read(fds_[0], rec, sizeof rec) == static_cast<ssize_t>(sizeof rec)) {
    if (rec[0] == SIGCHLD) {
      MirrorStop();
      continue;
    }
    int e = rec[1];
    if (e == 0) {
      if (pid_ <= 0) continue;  // no command (it could not be started)
      if (g_end_requested.load()) continue;  // it had ended: the run ends
      e = waited_ ? ESRCH : SendToCommand(pidfd_, pid_, rec[0]);
    }
    if (e == 0) continue;
    Error cause = e == ESRCH ? Error::New("os: process already finished") : Error::Errno("send signal", e);
    log.Catch(Error::WithCause(fmt::format("failed to send signal to subprocess: {}", cause), cause));
  }
}

SignalForwarder::~SignalForwarder() {
  Stop();
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace evr::scoperun
