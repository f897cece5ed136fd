// The command's outputs: kinds, copying, the relay and the tails (see
// outputs.h).
#include "scoperun/outputs.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "scoperun/forwarding.h"
#include "scoperun/spawn.h"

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

namespace {

// A short pause for the loops that cannot wait on poll(2).
void PauseBriefly() {
  timespec ts{0, 10 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

// Writes all of data to fd, waiting while it is full (a non-blocking
// descriptor); ECANCELED once cancelled() says so before a write, else 0 or
// the errno of the failed write.
template <class Cancelled>
int writeAll(int fd, std::string_view data, Cancelled cancelled) {
  while (!data.empty()) {
    if (cancelled()) return ECANCELED;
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

// WriteFully for the run's thread: ECANCELED when a signal after the
// command's end asked the run to finish; such a signal ends the wrapper
// while this waits (the reader may never read again).
int WriteOut(int fd, std::string_view data) {
  WritingOutput writing;
  return writeAll(fd, data, [] { return EndRequested(); });
}

// Whether the command has ended (it is left to be waited for); false also
// when that cannot be told.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

OutputKind KindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return OutputKind::kFile;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return OutputKind::kCopied;
  // /dev/null: the report may be the only place its bytes show up, and the
  // command cannot tell the difference but by fstat(2).
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return OutputKind::kCopied;
  return OutputKind::kDirect;
}

// The end of what was written through fd (a file): the offset, or the size
// of a file open for appending.
off_t FileEnd(int fd, bool append) {
  if (append) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_size : -1;
  }
  return lseek(fd, 0, SEEK_CUR);
}

// Reads [lo, hi) of the file open as fd into tail; a descriptor open for
// writing only is read through a second opening of the same file.
void ReadRange(int fd, off_t lo, off_t hi, RingBuffer& tail) {
  char buf[kTailSize];
  Fd reopened;
  int from = fd;
  while (lo < hi) {
    const size_t want = static_cast<size_t>(std::min<off_t>(hi - lo, static_cast<off_t>(sizeof buf)));
    ssize_t n = pread(from, buf, want, lo);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EBADF && !reopened) {
      reopened.Reset(open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
      if (!reopened) return;
      from = reopened.get();
      continue;
    }
    if (n <= 0) return;
    tail.Write(std::string_view(buf, static_cast<size_t>(n)));
    lo += n;
  }
}

// The relay's copying, in a process of its own: until every pipe has no
// writer left or no reader to pass to.
[[noreturn]] void RunRelay(int* rd, const int* dst, int n) {
  // A background helper of the job: the terminal's Ctrl-C and Ctrl-\ are not
  // for it (nor for the background children it serves).
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  // Nothing of the wrapper's but the pipes and their destinations.
  int keep[4];
  int k = 0;
  for (int i = 0; i < n; ++i) {
    keep[k++] = rd[i];
    keep[k++] = dst[i];
  }
  std::sort(keep, keep + k);
  unsigned int from = 0;
  for (int i = 0; i < k; ++i) {
    if (static_cast<unsigned int>(keep[i]) > from) close_range(from, static_cast<unsigned int>(keep[i]) - 1, 0);
    from = static_cast<unsigned int>(keep[i]) + 1;
  }
  close_range(from, ~0U, 0);
  char buf[65536];
  bool polling = true;
  bool progress = true;
  for (;;) {
    pollfd p[2];
    int open = 0;
    for (int i = 0; i < n; ++i) {
      p[i] = {rd[i], POLLIN, 0};
      if (rd[i] >= 0) ++open;
    }
    if (open == 0) _exit(0);
    if (polling) {
      if (poll(p, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        // Without poll: reads that don't block, spaced out while idle.
        polling = false;
        for (int i = 0; i < n; ++i) {
          if (rd[i] >= 0) (void)fcntl(rd[i], F_SETFL, fcntl(rd[i], F_GETFL) | O_NONBLOCK);
        }
        continue;
      }
    } else {
      if (!progress) PauseBriefly();
      for (pollfd& x : p) x.revents = x.fd >= 0 ? POLLIN : 0;
      progress = false;
    }
    for (int i = 0; i < n; ++i) {
      if (rd[i] < 0 || p[i].revents == 0) continue;
      ssize_t r = read(rd[i], buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r > 0) progress = true;
      // At the end, or with the reader gone (its writers then fail as they
      // would have without the wrapper).
      if (r <= 0 || WriteFully(dst[i], std::string_view(buf, static_cast<size_t>(r))) != 0) {
        close(rd[i]);
        rd[i] = -1;
      }
    }
  }
}

}  // namespace

// Our pipes hold up to this much (where the kernel allows): fewer, larger
// chunks for the copy.
constexpr int kPipeSize = 1 << 20;

ssize_t Outputs::PassSpliced(Output& s, int* dst_err) {
  *dst_err = 0;
  if (!s.scratch_rd) {
    int p[2];
    if (!null_) null_.Reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_ || Pipe(p) != 0) {
      errno = EINVAL;
      return -1;
    }
    s.scratch_rd.Reset(p[0]);
    s.scratch_wr.Reset(p[1]);
    (void)fcntl(p[1], F_SETPIPE_SZ, fcntl(s.rd.get(), F_GETPIPE_SZ));
  }
  // A copy of what the pipe holds (as much as the scratch pipe takes) for
  // the tail, without taking it from the pipe.
  ssize_t n;
  do {
    n = tee(s.rd.get(), s.scratch_wr.get(), static_cast<size_t>(kPipeSize), SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;  // 0: the end; EAGAIN: nothing yet; EINVAL: no splice here
  // Exactly those bytes move on to the destination.
  WritingOutput writing;
  size_t left = static_cast<size_t>(n);
  bool moved_any = false;
  while (left > 0) {
    if (EndRequested()) {
      *dst_err = ECANCELED;
      break;
    }
    ssize_t m = splice(s.rd.get(), nullptr, s.dst, nullptr, left, SPLICE_F_MOVE);
    if (m > 0) {
      left -= static_cast<size_t>(m);
      moved_any = true;
      continue;
    }
    if (m < 0 && errno == EINTR) continue;
    if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{s.dst, POLLOUT, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) PauseBriefly();
      continue;
    }
    if (m < 0 && errno == EINVAL && !moved_any) {
      // The destination takes no splice: the chunk is still in the pipe, for
      // the copy through memory; the scratch pipe is emptied.
      s.splice_ok = false;
      (void)splice(s.scratch_rd.get(), nullptr, null_.get(), nullptr, static_cast<size_t>(n), 0);
      errno = EINVAL;
      return -1;
    }
    *dst_err = m < 0 ? errno : EIO;
    break;
  }
  if (left > 0) {
    // What could not be passed is taken from the pipe all the same (into the
    // tail), as a failed write would leave it behind.
    (void)splice(s.rd.get(), nullptr, null_.get(), nullptr, left, 0);
  }
  // The scratch pipe holds the chunk: all but its last bytes are dropped
  // there, the rest is the tail's.
  const size_t keep = std::min(static_cast<size_t>(n), s.tail->Capacity());
  size_t drop = static_cast<size_t>(n) - keep;
  while (drop > 0) {
    ssize_t d = splice(s.scratch_rd.get(), nullptr, null_.get(), nullptr, drop, 0);
    if (d < 0 && errno == EINTR) continue;
    if (d <= 0) break;
    drop -= static_cast<size_t>(d);
  }
  char buf[kTailSize];
  size_t got = 0;
  while (got < keep) {
    ssize_t r = read(s.scratch_rd.get(), buf, std::min(sizeof buf, keep - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    s.tail->Write(std::string_view(buf, static_cast<size_t>(r)));
    got += static_cast<size_t>(r);
  }
  return n;
}

int WriteFully(int fd, std::string_view data) {
  return writeAll(fd, data, [] { return false; });
}

Outputs::Outputs(RingBuffer& out_tail, RingBuffer& err_tail) {
  o_[0].tail = &out_tail;
  o_[0].name = "stdout";
  o_[1].tail = &err_tail;
  o_[1].name = "stderr";
}

Error Outputs::Open(int out_fd, int err_fd) {
  o_[0].dst = out_fd;
  o_[1].dst = err_fd;
  for (int i = 0; i < 2; ++i) {
    Output& o = o_[i];
    struct stat st {};
    if (fstat(o.dst, &st) != 0) continue;  // passed on as it is
    o.kind = KindOf(st);
    o.dev = st.st_dev;
    o.ino = st.st_ino;
    o.same_as_stdout = i == 1 && o.kind != OutputKind::kDirect && o.kind == o_[0].kind && o.dev == o_[0].dev &&
                       o.ino == o_[0].ino;
    if (o.kind == OutputKind::kFile) {
      const int fl = fcntl(o.dst, F_GETFL);
      o.append = fl >= 0 && (fl & O_APPEND) != 0;
      o.start = o.append ? st.st_size : lseek(o.dst, 0, SEEK_CUR);
    } else if (o.kind == OutputKind::kCopied && !o.same_as_stdout) {
      int p[2];
      if (Pipe(p) != 0) return Error::Errno(fmt::format("{} pipe", o.name), errno);
      o.rd.Reset(p[0]);
      o.wr.Reset(p[1]);
      (void)fcntl(p[0], F_SETPIPE_SZ, kPipeSize);
    }
  }
  return Error();
}

int Outputs::CommandFd(int i) const {
  const Output& o = o_[i];
  if (o.kind != OutputKind::kCopied) return o.dst;
  return o.same_as_stdout ? o_[0].wr.get() : o.wr.get();
}

void Outputs::CommandStarted() {
  for (Output& o : o_) o.wr.Reset();
}

Error Outputs::Supervise(sentryLogger& log, SignalForwarder& signals, pid_t pid, int pidfd) {
  Error first;
  bool ended = false;
  bool polling = true;
  bool progress = true;  // without poll: whether the last round read anything
  constexpr size_t kBufSize = 65536;
  std::unique_ptr<char[]> buffer;  // made on the first output
  auto note_end = [&] {
    ended = true;
    for (Output& s : o_) {
      int queued = 0;
      if (s.reading() && ioctl(s.rd.get(), FIONREAD, &queued) == 0 && queued > 0) s.owed = static_cast<size_t>(queued);
    }
  };
  for (;;) {
    if (EndRequested()) {  // the command had ended (the handler saw it)
      for (Output& s : o_) s.rd.Reset();
      break;
    }
    if (ended) {
      // What the command wrote has passed. A pipe at its end is closed; one
      // that children of the command still hold is left for the relay.
      bool reading = false;
      for (Output& s : o_) {
        if (!s.reading() || s.owed > 0) {
          reading = reading || s.reading();
          continue;
        }
        if (!polling) {  // the reads below tell the end (0) from writers left (EAGAIN)
          reading = true;
          continue;
        }
        pollfd q{s.rd.get(), POLLIN, 0};
        const bool at_end = poll(&q, 1, 0) == 1 && (q.revents & POLLHUP) != 0 && (q.revents & POLLIN) == 0;
        if (at_end || !s.dst_ok) {
          s.rd.Reset();
        } else {
          s.late = true;
        }
      }
      if (!reading) break;
    }
    // Without a process descriptor (kernels before 5.3) the end is looked
    // for a few times a second.
    const int timeout = !ended && pidfd < 0 ? 100 : -1;
    pollfd p[4];
    for (int i = 0; i < 2; ++i) p[i] = {o_[i].reading() ? o_[i].rd.get() : -1, POLLIN, 0};
    p[2] = {signals.ReadFd(), POLLIN, 0};
    p[3] = {ended ? -1 : pidfd, POLLIN, 0};
    if (polling) {
      if (poll(p, 4, timeout) < 0) {
        if (errno == EINTR) continue;
        polling = false;
        for (Output& s : o_) {
          if (s.reading()) (void)fcntl(s.rd.get(), F_SETFL, fcntl(s.rd.get(), F_GETFL) | O_NONBLOCK);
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
      Output& s = o_[i];
      if (!s.reading() || p[i].revents == 0) continue;
      if (s.splice_ok && s.dst_ok && polling) {
        int dst_err = 0;
        ssize_t n = PassSpliced(s, &dst_err);
        if (n == 0) {
          s.rd.Reset();
          continue;
        }
        if (n > 0) {
          progress = true;
          s.owed -= std::min(s.owed, static_cast<size_t>(n));
          if (dst_err == EPIPE || dst_err == ECONNRESET) {
            s.rd.Reset();  // the reader has gone: the command finds out by itself
          } else if (dst_err != 0 && dst_err != ECANCELED) {
            s.dst_ok = false;
            if (!first) first = Error::Errno(fmt::format("write {}", s.name), dst_err);
          }
          continue;
        }
        if (errno == EAGAIN || errno == EINTR) continue;
        if (errno != EINVAL) {  // the pipe cannot be read
          if (!first) first = Error::Errno(fmt::format("read {}", s.name), errno);
          s.rd.Reset();
          continue;
        }
        s.splice_ok = false;  // the copy through memory from now on
      }
      if (!buffer) buffer.reset(new char[kBufSize]);  // left uninitialised
      char* buf = buffer.get();
      ssize_t n = read(s.rd.get(), buf, kBufSize);
      if (n < 0) {
        if (errno == EAGAIN && ended && s.owed == 0) s.late = true;
        if (errno == EINTR || errno == EAGAIN) continue;
        if (!first) first = Error::Errno(fmt::format("read {}", s.name), errno);
        s.rd.Reset();
        continue;
      }
      if (n == 0) {
        s.rd.Reset();
        continue;
      }
      progress = true;
      s.owed -= std::min(s.owed, static_cast<size_t>(n));
      s.tail->Write(std::string_view(buf, static_cast<size_t>(n)));
      if (!s.dst_ok) continue;
      int e = WriteOut(s.dst, std::string_view(buf, static_cast<size_t>(n)));
      if (e == EPIPE || e == ECONNRESET) {
        // The reader has gone: the command finds out by itself.
        s.rd.Reset();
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

void Outputs::PassUntilEnd(pid_t pid, int pidfd) noexcept {
  (void)pidfd;
  int rd[2] = {o_[0].reading() ? o_[0].rd.get() : -1, o_[1].reading() ? o_[1].rd.get() : -1};
  for (int fd : rd) {
    if (fd >= 0) (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  char buf[16384];
  for (;;) {
    siginfo_t info{};
    int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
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
        (void)WriteOut(o_[i].dst, std::string_view(buf, static_cast<size_t>(n)));
      }
    }
    // Once it has ended what it wrote is passed on; children of its own that
    // still hold its outputs are not waited for here.
    if (ended) return;
    if (!progress) PauseBriefly();
  }
}

void Outputs::StartRelay() {
  int rd[2], dst[2];
  int n = 0;
  for (Output& s : o_) {
    if (s.rd.get() < 0 || !s.late) continue;
    rd[n] = s.rd.get();
    dst[n++] = s.dst;
  }
  if (n == 0) return;
  // Without a relay (no process to be had) the holders find the pipes
  // closed, as a reader that went away.
  if (fork() == 0) RunRelay(rd, dst, n);
  for (Output& s : o_) {
    if (s.late) s.rd.Reset();
  }
}

void Outputs::ReadFileTails() {
  for (int i = 0; i < 2; ++i) {
    Output& o = o_[i];
    if (o.kind != OutputKind::kFile || o.same_as_stdout || o.start < 0) continue;
    off_t lo = o.start;
    off_t hi = FileEnd(o.dst, o.append);
    // One file for both outputs, through two openings: the span of both.
    if (i == 0 && o_[1].same_as_stdout && o_[1].start >= 0) {
      lo = std::min(lo, o_[1].start);
      hi = std::max(hi, FileEnd(o_[1].dst, o_[1].append));
    }
    if (hi < 0) continue;
    // A command that cut the file or went back in it wrote before its start.
    if (hi < lo) lo = 0;
    lo = std::max(lo, hi - static_cast<off_t>(o.tail->Capacity()));
    ReadRange(o.dst, lo, hi, *o.tail);
  }
}

void Outputs::Finish() {
  StartRelay();
  ReadFileTails();
}

}  // namespace evr::scoperun
