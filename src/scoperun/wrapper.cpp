#include "scoperun/wrapper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace evr::scoperun {

// ---- RingBuffer ----

RingBuffer::RingBuffer(size_t capacity) : buf_(capacity, '\0') {}

void RingBuffer::Write(std::string_view data) {
  const size_t cap = buf_.size();
  if (cap == 0 || data.empty()) return;
  if (data.size() >= cap) {  // only the last cap bytes survive
    buf_.assign(data.substr(data.size() - cap));
    next_ = 0;
    full_ = true;
    return;
  }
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

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  auto hex = [&](unsigned char c) { out += fmt::format("\\x{:02x}", c); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) hex(c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence is kept when it is well formed and
    // printable; anything else is escaped byte by byte.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      hex(c);
      ++i;
      continue;
    }
    if (cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

// ---- signal notification ----

// Write end of the current run's signal pipe; the handler drops a signal when
// the pipe is full (a pending one is already waiting there).
std::atomic<int> g_signal_fd{-1};

void OnSignal(int sig) {
  int saved = errno;
  int fd = g_signal_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!write(fd, &b, 1);
  }
  errno = saved;
}

// SIGINT and SIGTERM delivered to any thread of the wrapper are written into
// a pipe instead of ending the process, from construction until Stop().
class SignalNotifier {
 public:
  Error Start() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return Error::Errno("signal pipe", errno);
    // A pipe of one page keeps the queue short; more signals than that are
    // dropped rather than blocking the handler.
    (void)fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    g_signal_fd.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
    active_ = true;
    return Error();
  }
  // Restores the previous handling; signals already queued stay readable.
  void Stop() {
    if (!active_) return;
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    g_signal_fd.store(-1);
    active_ = false;
  }
  int ReadFd() const { return fds_[0]; }
  ~SignalNotifier() {
    Stop();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

 private:
  int fds_[2] = {-1, -1};
  bool active_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

std::string SignalName(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Forwards every queued signal to the command until stopped; the pending ones
// are forwarded before it returns.
void ForwardSignals(sentryLogger& log, int signal_fd, int stop_fd, pid_t pid, int pidfd) {
  auto forward_pending = [&] {
    unsigned char b;
    while (read(signal_fd, &b, 1) == 1) {
      int rc = pidfd >= 0 ? static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, b, nullptr, 0)) : kill(pid, b);
      if (rc != 0) {
        int e = errno;
        Error cause = e == ESRCH ? Error::New("os: process already finished") : Error::Errno("send signal", e);
        log.Catch(Error::WithCause(fmt::format("failed to send signal to subprocess: {}", cause), cause));
      }
    }
  };
  for (;;) {
    pollfd p[2] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents) forward_pending();
    if (p[1].revents) break;
  }
  forward_pending();
}

// Writes all of data to fd; returns the errno of a failure, 0 on success.
int WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Copies both pipes to their destinations and tails until both are at end of
// file. A failing destination is no longer written to, but its pipe is still
// drained (into the tail) so the command never blocks on it; the first such
// failure is returned.
Error CopyOutput(int out_rd, int err_rd, int out_fd, int err_fd, RingBuffer& out_tail, RingBuffer& err_tail) {
  struct Stream {
    int rd;
    int dst;
    RingBuffer* tail;
    const char* name;
    bool open = true;
    bool dst_ok = true;
  };
  Stream streams[2] = {{out_rd, out_fd, &out_tail, "stdout"}, {err_rd, err_fd, &err_tail, "stderr"}};
  Error first;
  constexpr size_t kBufSize = 65536;
  std::unique_ptr<char[]> buffer(new char[kBufSize]);  // left uninitialised
  char* buf = buffer.get();
  while (streams[0].open || streams[1].open) {
    pollfd p[2];
    for (int i = 0; i < 2; ++i) p[i] = {streams[i].open ? streams[i].rd : -1, POLLIN, 0};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("poll command output", errno);
    }
    for (int i = 0; i < 2; ++i) {
      Stream& s = streams[i];
      if (!s.open || p[i].revents == 0) continue;
      ssize_t n = read(s.rd, buf, kBufSize);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (!first) first = Error::Errno(fmt::format("read {}", s.name), errno);
        s.open = false;
        continue;
      }
      if (n == 0) {
        s.open = false;
        continue;
      }
      if (s.dst_ok) {
        if (int e = WriteAll(s.dst, buf, static_cast<size_t>(n)); e != 0) {
          s.dst_ok = false;
          if (!first) first = Error::Errno(fmt::format("write {}", s.name), e);
        }
      }
      s.tail->Write(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  return first;
}

}  // namespace

ExecResult execWrapper(sentryLogger& log, const std::string& command, const std::vector<std::string>& args,
                       int out_fd, int err_fd, RingBuffer& out_tail, RingBuffer& err_tail) {
  return WithCatchPanic(log, [&]() -> ExecResult {
    auto start_failed = [&](const Error& cause) {
      log.Catch(Error::WithCause(fmt::format("failed to start {}: {}", Quote(command), cause), cause));
      return ExecResult{1, Error()};
    };
    int out_p[2], err_p[2];
    if (pipe2(out_p, O_CLOEXEC) != 0) return start_failed(Error::Errno("stdout pipe", errno));
    Fd out_rd(out_p[0]), out_wr(out_p[1]);
    if (pipe2(err_p, O_CLOEXEC) != 0) return start_failed(Error::Errno("stderr pipe", errno));
    Fd err_rd(err_p[0]), err_wr(err_p[1]);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_wr.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_wr.fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(command.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Everything the run needs besides the command is made before it starts:
    // without the forwarder's stop event the forwarder could never be ended.
    Fd stop(eventfd(0, EFD_CLOEXEC));
    Error notify_err = stop.fd < 0 ? Error::Errno("signal forwarding event", errno) : Error();
    SignalNotifier notifier;
    if (!notify_err) notify_err = notifier.Start();
    pid_t pid = -1;
    int rc = notify_err ? -1 : posix_spawnp(&pid, command.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (notify_err || rc != 0) {
      notifier.Stop();
      return start_failed(notify_err ? notify_err : Error::Errno(fmt::format("exec {}", Quote(command)), rc));
    }
    out_wr.Reset();
    err_wr.Reset();

    Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    std::thread forwarder;
    try {
      forwarder = std::thread([&log, &notifier, &stop, &pidfd, pid] {
        WithCatchPanic(log, [&] { ForwardSignals(log, notifier.ReadFd(), stop.fd, pid, pidfd.fd); });
      });
    } catch (const std::system_error& e) {
      // The command runs on; signals to the wrapper just don't reach it.
      Error cause = Error::Errno("thread", e.code().value());
      log.Catch(Error::WithCause(fmt::format("failed to forward signals to subprocess: {}", cause), cause));
    }

    Error copy_err = CopyOutput(out_rd.fd, err_rd.fd, out_fd, err_fd, out_tail, err_tail);
    int st = 0;
    pid_t w;
    do {
      w = waitpid(pid, &st, 0);
    } while (w < 0 && errno == EINTR);
    Error wait_err = w < 0 ? Error::Errno("wait", errno) : Error();

    notifier.Stop();
    uint64_t one = 1;
    (void)!write(stop.fd, &one, sizeof one);
    if (forwarder.joinable()) forwarder.join();

    if (wait_err) return ExecResult{1, wait_err};
    if (WIFEXITED(st)) {
      int code = WEXITSTATUS(st);
      if (code != 0) return ExecResult{code, Error::New(fmt::format("exit status {}", code))};
      if (copy_err) return ExecResult{1, copy_err};
      return ExecResult{0, Error()};
    }
    if (WIFSIGNALED(st)) {
      int sig = WTERMSIG(st);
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
                                  Quote(command), r.status, out_tail.String(), err_tail.String());
    log.CatchWithContext(msg, &ctx);
  }
  return r.status;
}

}  // namespace evr::scoperun
