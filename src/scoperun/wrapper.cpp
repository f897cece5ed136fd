#include "scoperun/wrapper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <limits.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/fault.h"
#include "core/fd.h"
#include "core/quote.h"

extern char** environ;

namespace evr::scoperun {

// ---- RingBuffer ----

RingBuffer::RingBuffer(size_t capacity) : capacity_(capacity) {}

void RingBuffer::Write(std::string_view data) {
  const size_t cap = capacity_;
  if (cap == 0 || data.empty()) return;
  if (data.size() >= cap) {  // only the last cap bytes survive
    buf_.assign(data.substr(data.size() - cap));
    next_ = 0;
    full_ = true;
    return;
  }
  if (buf_.empty()) buf_.resize(cap);  // on the first write: a quiet command costs nothing
  size_t first = std::min(data.size(), cap - next_);
  std::memcpy(&buf_[next_], data.data(), first);
  std::memcpy(&buf_[0], data.data() + first, data.size() - first);
  if (next_ + data.size() >= cap) full_ = true;
  next_ = (next_ + data.size()) % cap;
}

std::string RingBuffer::String() const {
  if (!full_) return buf_.substr(0, next_);
  return buf_.substr(next_) + buf_.substr(0, next_);
}

// ---- helpers ----

bool isRoot() { return getuid() == 0; }

namespace {

// ---- signal forwarding ----
//
// The forwarded signals are sent on to the command by the signal handler
// itself, so forwarding never waits for the run's thread (which may be
// blocked writing output to a slow reader). Until the command has started,
// and when sending fails, the handler leaves a record in a pipe instead: two
// bytes, the signal and 0 for "still to send", or the signal and the errno
// of the failed send. The run's thread sends or reports those.
//
// Once the command has ended there is nothing to pass a signal to, and the
// signal ends the wrapper instead: the run's thread stops copying the
// remaining output and finishes (a record of errno 0 with the pid known
// wakes it), or, when it is held up writing to a reader that doesn't read,
// the wrapper ends by the signal at once.

constexpr int kForwarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM};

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
// Whether the caller had SIGPIPE ignored (PrepareProcess), and the signal
// that ended the last command.
bool g_caller_ignores_sigpipe = false;
std::atomic<int> g_last_signal{0};

// Sends sig to the command; 0 or the errno of the failure.
int SendTo(int pidfd, pid_t pid, int sig) {
  int rc = pidfd >= 0 ? static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)) : kill(pid, sig);
  return rc == 0 ? 0 : (errno != 0 ? errno : EINVAL);
}

// Whether the command has ended (a zombie still to wait for, or waited for).
bool CommandGone(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Ends the process by sig with its default action, without a core file.
// Called with sig blocked (in its handler, or blocked by the caller): it is
// taken when the handler returns or the caller unblocks it.
void DieBy(int sig) {
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

void OnSignal(int sig) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    unsigned char rec[2] = {static_cast<unsigned char>(sig), 0};
    pid_t pid = g_target_pid.load();
    if (pid > 0 && CommandGone(pid)) {
      g_end_requested.store(true);
      if (g_writing.load()) DieBy(sig);
      (void)!write(fd, rec, sizeof rec);  // wakes the run's thread
      errno = saved;
      return;
    }
    int e = pid > 0 ? SendTo(g_target_pidfd.load(), pid, sig) : 0;
    if (pid <= 0 || e != 0) {
      rec[1] = static_cast<unsigned char>(e > 0 && e < 256 ? e : (e == 0 ? 0 : EINVAL));
      (void)!write(fd, rec, sizeof rec);
    }
  }
  errno = saved;
}

// Moves fd to a descriptor above the standard ones (keeping close-on-exec);
// the new descriptor, or -1 with errno set (fd is closed either way).
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  close(fd);
  errno = e;
  return moved;
}

// Takes the forwarded signals over for the length of a run, process-wide,
// except those the caller ignores (they stay ignored, and the command
// inherits the ignore), and holds SIGCHLD at its default meanwhile: a caller
// that ignores SIGCHLD hands the ignore down through exec, and with it the
// kernel would reap the command itself, leaving nothing to wait for.
class SignalForwarder {
 public:
  Error Start() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &old_chld_);
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0 || (fds_[0] = AboveStandard(fds_[0])) < 0 ||
        (fds_[1] = AboveStandard(fds_[1])) < 0) {
      int e = errno;
      sigaction(SIGCHLD, &old_chld_, nullptr);
      return Error::Errno("signal pipe", e);
    }
    // A pipe of one page keeps the queue short; more records than that are
    // dropped rather than blocking the handler.
    (void)fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    g_end_requested.store(false);
    g_writing.store(false);
    g_signal_fd.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // The handler may end the process by the signal it runs for: every other
    // forwarded signal waits meanwhile.
    for (int sig : kForwarded) sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kForwarded); ++i) {
      sigaction(kForwarded[i], nullptr, &old_[i]);
      taken_[i] = old_[i].sa_handler != SIG_IGN;
      if (taken_[i]) sigaction(kForwarded[i], &sa, nullptr);
    }
    active_ = true;
    return Error();
  }
  // The dispositions the command starts with, for the signals the wrapper
  // changes: default, or ignored where the caller ignores them.
  size_t CommandDispositions(int* sigs, bool* ignore) const {
    size_t n = 0;
    for (size_t i = 0; i < std::size(kForwarded); ++i) {
      if (!taken_[i]) continue;  // ignored by the caller: left as it is
      sigs[n] = kForwarded[i];
      ignore[n++] = false;
    }
    sigs[n] = SIGPIPE;
    ignore[n++] = g_caller_ignores_sigpipe;
    sigs[n] = SIGCHLD;
    ignore[n++] = false;
    return n;
  }
  // From now on signals go straight to the command.
  void SetTarget(pid_t pid, int pidfd) {
    pid_ = pid;
    pidfd_ = pidfd;
    g_target_pidfd.store(pidfd);
    g_target_pid.store(pid);
  }
  // The command has been waited for: a signal still to send finds it gone,
  // as a send to its process descriptor would. Without a descriptor the
  // handler stops sending before the wait, so that a reused pid is never hit.
  void BeforeWait() {
    if (pidfd_ < 0) g_target_pid.store(0);
  }
  void AfterWait() { waited_ = true; }
  // Restores the previous handling; records already left stay readable.
  void Stop() {
    if (!active_) return;
    for (size_t i = 0; i < std::size(kForwarded); ++i) {
      if (taken_[i]) sigaction(kForwarded[i], &old_[i], nullptr);
    }
    sigaction(SIGCHLD, &old_chld_, nullptr);
    g_signal_fd.store(-1);
    g_target_pid.store(0);
    g_target_pidfd.store(-1);
    active_ = false;
  }
  int ReadFd() const { return fds_[0]; }
  // Sends the signals that came before the command started and reports every
  // send that failed; forwarding goes on after a failure.
  void Drain(sentryLogger& log) {
    unsigned char rec[2];
    while (read(fds_[0], rec, sizeof rec) == static_cast<ssize_t>(sizeof rec)) {
      int e = rec[1];
      if (e == 0) {
        if (pid_ <= 0) continue;  // no command (it could not be started)
        if (g_end_requested.load()) continue;  // it had ended: the run ends
        e = waited_ ? ESRCH : SendTo(pidfd_, pid_, rec[0]);
      }
      if (e == 0) continue;
      Error cause = e == ESRCH ? Error::New("os: process already finished") : Error::Errno("send signal", e);
      log.Catch(Error::WithCause(fmt::format("failed to send signal to subprocess: {}", cause), cause));
    }
  }
  ~SignalForwarder() {
    Stop();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

 private:
  int fds_[2] = {-1, -1};
  bool active_ = false;
  bool waited_ = false;
  pid_t pid_ = 0;
  int pidfd_ = -1;
  struct sigaction old_[std::size(kForwarded)] {};
  bool taken_[std::size(kForwarded)] = {};
  struct sigaction old_chld_ {};
};

std::string SignalName(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}


// ---- starting the command ----

// What the child of Spawn needs, all prepared by the parent: the child shares
// the parent's memory and may neither allocate nor take locks.
struct SpawnArgs {
  const char* file;            // the command as given
  char* const* argv;
  char* const* envp;
  const char* search;          // PATH entries when file has no slash, else null
  char* path_buf;              // room for the longest "entry/file"
  int out_wr, err_wr;          // become fds 1 and 2; both above 2
  uint64_t mask;               // signal mask to restore before exec (kernel layout)
  int sigs[8];                 // signals to set before exec: ignored, or default
  bool ignore[8];
  size_t nsigs;
  int err;                     // errno of the failure, set by the child
};

// The child: standard input from the null device, outputs into the pipes,
// the caller's handling back for the signals the wrapper takes over, then
// the program looked up the way execvp does (without running non-executables
// through the shell). Any failure is left in args->err for the parent.
__attribute__((no_sanitize("address", "thread"))) int SpawnChild(void* p) {
  auto* a = static_cast<SpawnArgs*>(p);
  // Every signal is blocked here (the parent blocked them for the clone), so
  // no handler of the parent can run on this shared memory before exec.
  // Handlers of other signals are reset by exec itself.
  for (size_t i = 0; i < a->nsigs; ++i) {
    struct sigaction act {};
    act.sa_handler = a->ignore[i] ? SIG_IGN : SIG_DFL;
    if (sigaction(a->sigs[i], &act, nullptr) != 0) goto fail;
  }
  {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0) goto fail;
    if (null_fd != 0) {
      if (dup2(null_fd, 0) != 0) goto fail;
      close(null_fd);
    }
  }
  if (dup2(a->out_wr, 1) != 1 || dup2(a->err_wr, 2) != 2) goto fail;
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &a->mask, nullptr, sizeof a->mask) != 0) goto fail;

  if (a->search == nullptr) {
    execve(a->file, a->argv, a->envp);
  } else {
    // As glibc's execvp: every entry in turn ("" is the working directory);
    // entries that don't hold the file are skipped, an EACCES is remembered,
    // any other failure ends the search.
    const size_t file_len = strlen(a->file);
    bool eacces = false;
    for (const char* entry = a->search;; ++entry) {
      const char* end = strchrnul(entry, ':');
      char* q = a->path_buf;
      if (end > entry) {
        memcpy(q, entry, static_cast<size_t>(end - entry));
        q += end - entry;
        *q++ = '/';
      }
      memcpy(q, a->file, file_len + 1);
      execve(a->path_buf, a->argv, a->envp);
      switch (errno) {
        case EACCES:
          eacces = true;
          [[fallthrough]];
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case ETIMEDOUT:
          break;
        default:
          goto fail;
      }
      if (*end == '\0') break;
      entry = end;
    }
    if (eacces) errno = EACCES;
  }
fail:
  a->err = errno != 0 ? errno : ENOEXEC;
  _exit(127);
}

// Starts the command as posix_spawnp would, through a clone that shares the
// parent's memory and suspends it until the exec (no copy of the address
// space, and only the signals the wrapper itself handles are reset rather
// than every signal). Returns the child's pid, or -1 with errno set; for a
// failure of exec, *tried is the last path tried.
pid_t Spawn(const std::string& command, char* const* argv, int out_wr, int err_wr, const SignalForwarder& signals,
            std::string* tried) {
  SpawnArgs a{};
  a.nsigs = signals.CommandDispositions(a.sigs, a.ignore);
  a.file = command.c_str();
  a.argv = argv;
  a.envp = environ;
  a.out_wr = out_wr;
  a.err_wr = err_wr;
  std::string path_buf;
  if (command.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (command.find('/') == std::string::npos) {
    const char* path = getenv("PATH");
    a.search = path != nullptr ? path : "/bin:/usr/bin";
    if (command.size() > NAME_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    path_buf.resize(strlen(a.search) + command.size() + 2);
    a.path_buf = path_buf.data();
  }
  // The child's stack: a part of this frame, unused while the clone suspends
  // this thread. A few KiB serve the calls the child makes.
  alignas(64) char stack[16384];
  uint64_t all = ~uint64_t{0};
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &a.mask, sizeof all);
  pid_t pid = clone(SpawnChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &a);
  int clone_errno = errno;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &a.mask, nullptr, sizeof a.mask);
  if (pid < 0) {
    errno = clone_errno;
    return -1;
  }
  if (a.err != 0) {  // the child ended without exec
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    *tried = a.search == nullptr ? command : std::string(path_buf.c_str());
    errno = a.err;
    return -1;
  }
  return pid;
}

// A pipe whose ends are both above the standard descriptors, so the child's
// dup2 onto 0, 1 and 2 never lands on one of them.
int Pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    int e = errno;
    close(fds[i]);
    fds[i] = moved;
    if (moved < 0) {
      if (i == 0) close(fds[1]);
      else close(fds[0]);
      errno = e;
      return -1;
    }
  }
  return 0;
}

// ---- the run ----

// A short pause for the loops that cannot wait on poll(2).
void PauseBriefly() {
  timespec ts{0, 10 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

// Writes all of data to fd; 0 or the errno of the failed write, ECANCELED
// when a signal after the command's end asked the run to finish. The
// caller's descriptors may be non-blocking (job runners hand out such pipes)
// with a slow reader: a full pipe (EAGAIN) is waited out, as a blocking write
// would. A signal that finds the command gone while this waits ends the
// wrapper (the reader may never read again).
int WriteOut(int fd, std::string_view data) {
  struct Writing {
    Writing() { g_writing.store(true); }
    ~Writing() { g_writing.store(false); }
  } writing;
  while (!data.empty()) {
    if (g_end_requested.load()) return ECANCELED;
    ssize_t n = write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) PauseBriefly();
  }
  return 0;
}

// Whether the command has ended (it is left to be waited for); false also
// when that cannot be told.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// How long output is still passed on after the command has ended, for
// children of its own that still hold its outputs (what the command itself
// wrote is in the pipes by then and is always passed on in full).
constexpr std::chrono::milliseconds kGrace{200};

// Until the command has ended and both its outputs are closed: copies the
// outputs to their destinations and tails, and sends or reports what the
// signal handler left. A failing destination is no longer written to, but
// its pipe is still drained (into the tail) so the command never blocks on
// it; a destination whose reader has gone (EPIPE) gets its pipe closed
// instead, so that the command's next write fails as it would without the
// wrapper (SIGPIPE, or EPIPE where it ignores that). A pipe that cannot be
// read is closed (the command's further writes to it fail rather than wait
// on it for ever) and the other is still drained. Once the command has
// ended, what is already in the pipes is passed on, and further output (of
// children that still hold the pipes) only for kGrace; then the pipes are
// closed. A signal after the end closes them at once. When poll itself fails
// the loop goes on without it, reading both pipes without blocking a few
// times a second. The first failure that lost output is returned.
Error Supervise(sentryLogger& log, SignalForwarder& signals, pid_t pid, int pidfd, Fd& out_rd, Fd& err_rd,
                int out_fd, int err_fd, RingBuffer& out_tail, RingBuffer& err_tail) {
  using Clock = std::chrono::steady_clock;
  struct Stream {
    Fd* rd;
    int dst;
    RingBuffer* tail;
    const char* name;
    bool dst_ok = true;
    size_t owed = 0;  // bytes in the pipe when the command ended, not yet read
    bool open() const { return rd->get() >= 0; }
  };
  Stream streams[2] = {{&out_rd, out_fd, &out_tail, "stdout"}, {&err_rd, err_fd, &err_tail, "stderr"}};
  Error first;
  bool ended = false;
  Clock::time_point grace_end;
  bool polling = true;
  bool progress = true;  // without poll: whether the last round read anything
  constexpr size_t kBufSize = 65536;
  std::unique_ptr<char[]> buffer;  // made on the first output
  auto note_end = [&] {
    ended = true;
    grace_end = Clock::now() + kGrace;
    for (Stream& s : streams) {
      int queued = 0;
      if (s.open() && ioctl(s.rd->get(), FIONREAD, &queued) == 0 && queued > 0) s.owed = static_cast<size_t>(queued);
    }
  };
  while (streams[0].open() || streams[1].open() || !ended) {
    if (g_end_requested.load()) {  // the command had ended (the handler saw it)
      for (Stream& s : streams) s.rd->Reset();
      break;
    }
    int timeout = -1;
    if (ended) {
      // Past the grace time a pipe that owes nothing of the command's own is
      // closed; before it, the wait is bounded by it.
      const auto now = Clock::now();
      bool in_grace = false;
      for (Stream& s : streams) {
        if (!s.open() || s.owed > 0) continue;
        if (now >= grace_end) {
          s.rd->Reset();
        } else {
          in_grace = true;
        }
      }
      if (!streams[0].open() && !streams[1].open()) break;
      if (in_grace) {
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(grace_end - now).count());
      }
    } else if (pidfd < 0) {
      // Without a process descriptor (kernels before 5.3) the end is looked
      // for a few times a second.
      timeout = 100;
    }
    pollfd p[4];
    for (int i = 0; i < 2; ++i) p[i] = {streams[i].rd->get(), POLLIN, 0};
    p[2] = {signals.ReadFd(), POLLIN, 0};
    p[3] = {ended ? -1 : pidfd, POLLIN, 0};
    if (polling) {
      if (poll(p, 4, timeout) < 0) {
        if (errno == EINTR) continue;
        polling = false;
        for (Stream& s : streams) {
          if (s.open()) (void)fcntl(s.rd->get(), F_SETFL, fcntl(s.rd->get(), F_GETFL) | O_NONBLOCK);
        }
        continue;
      }
    } else {
      // Every descriptor counts as ready; a read that finds nothing returns
      // EAGAIN. Rounds that found nothing are spaced out.
      if (!progress) PauseBriefly();
      for (pollfd& x : p) x.revents = x.fd >= 0 ? POLLIN : 0;
      progress = false;
    }
    if (p[2].revents != 0) signals.Drain(log);
    for (int i = 0; i < 2; ++i) {
      Stream& s = streams[i];
      if (!s.open() || p[i].revents == 0) continue;
      if (!buffer) buffer.reset(new char[kBufSize]);  // left uninitialised
      char* buf = buffer.get();
      ssize_t n = read(s.rd->get(), buf, kBufSize);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (!first) first = Error::Errno(fmt::format("read {}", s.name), errno);
        s.rd->Reset();
        continue;
      }
      if (n == 0) {
        s.rd->Reset();
        continue;
      }
      progress = true;
      s.owed -= std::min(s.owed, static_cast<size_t>(n));
      s.tail->Write(std::string_view(buf, static_cast<size_t>(n)));
      if (!s.dst_ok) continue;
      int e = WriteOut(s.dst, std::string_view(buf, static_cast<size_t>(n)));
      if (e == EPIPE || e == ECONNRESET) {
        // The reader has gone: the command finds out by itself.
        s.rd->Reset();
      } else if (e != 0 && e != ECANCELED) {
        s.dst_ok = false;
        if (!first) first = Error::Errno(fmt::format("write {}", s.name), e);
      }
    }
    if (ended) continue;
    if (pidfd >= 0 && polling) {
      if (p[3].revents != 0) note_end();
    } else if (HasEnded(pid)) {
      note_end();
    }
  }
  return first;
}

// After a fault while the command runs: the run cannot go on as planned, but
// the command is neither left behind nor left blocked on a full pipe. Its
// output keeps passing (through a buffer on the stack: nothing is allocated
// here) until it has ended, and it is waited for; a command that cannot be
// waited for is killed first. Signals are still forwarded meanwhile.
void EndAfterFault(SignalForwarder& signals, pid_t pid, int pidfd, int out_rd, int err_rd, int out_fd,
                   int err_fd) noexcept {
  int rd[2] = {out_rd, err_rd};
  const int dst[2] = {out_fd, err_fd};
  for (int fd : rd) {
    if (fd >= 0) (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  char buf[16384];
  for (;;) {
    siginfo_t info{};
    int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {  // it cannot be waited for: it must not outlive the wrapper
      (void)SendTo(pidfd, pid, SIGKILL);
      break;
    }
    const bool ended = info.si_pid == pid;
    bool progress = false;
    for (int i = 0; i < 2; ++i) {
      while (rd[i] >= 0) {
        ssize_t n = read(rd[i], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
          rd[i] = -1;
          break;
        }
        progress = true;
        (void)WriteOut(dst[i], std::string_view(buf, static_cast<size_t>(n)));
      }
    }
    // Once it has ended what it wrote is passed on; children of its own that
    // still hold its outputs are not waited for here.
    if (ended) break;
    if (!progress) PauseBriefly();
  }
  signals.BeforeWait();
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  signals.AfterWait();
}

// The failure of exec as the caller should read it: a directory named as
// the command is said to be one (exec says only "Permission denied"), and a
// file that is neither a program nor a script with a "#!" line is said to
// lack that line.
Error ExecError(const std::string& command, const std::string& tried, int e) {
  struct stat st {};
  if (e == EACCES && command.find('/') != std::string::npos && stat(command.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    e = EISDIR;
  }
  Error err = Error::Errno(fmt::format("exec {}", QuoteGo(command)), e);
  if (e != ENOEXEC || tried.empty()) return err;
  char head[4] = {};
  ssize_t n = -1;
  if (int fd = open(tried.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    n = read(fd, head, sizeof head);
    close(fd);
  }
  const bool program = n == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0;
  const bool script = n >= 2 && head[0] == '#' && head[1] == '!';
  if (n < 0 || program || script) return err;
  return Error::WithCause(err.Message() + " (a script without a \"#!\" line)", err);
}

}  // namespace

void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: this one (those below are open by now).
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) close(null_fd);
  }
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  if (sigaction(SIGPIPE, &ign, &old) == 0) g_caller_ignores_sigpipe = old.sa_handler == SIG_IGN;
}

int LastCommandSignal() { return g_last_signal.load(); }

void EndLikeTheCommand(int status) {
  const int sig = g_last_signal.load();
  if ((sig != SIGINT && sig != SIGQUIT) || status != 128 + sig) return;
  struct sigaction cur {};
  if (sigaction(sig, nullptr, &cur) != 0 || cur.sa_handler == SIG_IGN) return;
  std::fflush(nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  DieBy(sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // taken here
}

ExecResult execWrapper(sentryLogger& log, const std::string& command, const std::vector<std::string>& args,
                       int out_fd, int err_fd, RingBuffer& out_tail, RingBuffer& err_tail) {
  return RunGuarded([&]() -> ExecResult {
    g_last_signal.store(0);
    // Said on the wrapper's stderr as one line (a caller may have no error
    // reporting) and reported.
    auto start_failed = [&](const Error& cause) {
      Error failed = Error::WithCause(fmt::format("failed to start {}: {}", QuoteGo(command), cause), cause);
      (void)WriteOut(err_fd, "wrapper: " + failed.Message() + "\n");
      log.Catch(failed);
      return ExecResult{1, Error()};
    };
    int out_p[2], err_p[2];
    if (Pipe(out_p) != 0) return start_failed(Error::Errno("stdout pipe", errno));
    Fd out_rd(out_p[0]), out_wr(out_p[1]);
    if (Pipe(err_p) != 0) return start_failed(Error::Errno("stderr pipe", errno));
    Fd err_rd(err_p[0]), err_wr(err_p[1]);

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
    std::string tried;
    pid_t pid = Spawn(command, argv.data(), out_wr.get(), err_wr.get(), signals, &tried);
    if (pid < 0) {
      int e = errno;
      signals.Stop();
      return start_failed(ExecError(command, tried, e));
    }
    out_wr.Reset();
    err_wr.Reset();

    Fd pidfd(AboveStandard(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))));
    signals.SetTarget(pid, pidfd.get());
    int st = 0;
    pid_t w = -1;
    int wait_errno = 0;
    bool waited = false;
    Error copy_err;
    try {
      copy_err = Supervise(log, signals, pid, pidfd.get(), out_rd, err_rd, out_fd, err_fd, out_tail, err_tail);
      signals.BeforeWait();
      do {
        w = waitpid(pid, &st, 0);
      } while (w < 0 && errno == EINTR);
      wait_errno = errno;
      waited = true;
      signals.AfterWait();
    } catch (...) {
      // The fault goes on once the command is over (the caller ends the
      // wrapper by it).
      if (!waited) EndAfterFault(signals, pid, pidfd.get(), out_rd.get(), err_rd.get(), out_fd, err_fd);
      throw;
    }
    Error wait_err = w < 0 ? Error::Errno("wait", wait_errno) : Error();

    // Signals that came in meanwhile went to the (now ended) command; the
    // failed sends are reported.
    signals.Stop();
    signals.Drain(log);

    if (wait_err) return ExecResult{1, wait_err};
    if (WIFEXITED(st)) {
      int code = WEXITSTATUS(st);
      if (code != 0) return ExecResult{code, Error::New(fmt::format("exit status {}", code))};
      if (copy_err) return ExecResult{1, copy_err};
      return ExecResult{0, Error()};
    }
    if (WIFSIGNALED(st)) {
      int sig = WTERMSIG(st);
      g_last_signal.store(sig);
      std::string text = fmt::format("signal: {}{}", SignalName(sig), WCOREDUMP(st) ? " (core dumped)" : "");
      return ExecResult{128 + sig, Error::New(text)};
    }
    Error cause = Error::New(fmt::format("wait status {:#x}", st));
    return ExecResult{255, Error::WithCause(fmt::format("failed to get subprocess return code: {}", cause), cause)};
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
