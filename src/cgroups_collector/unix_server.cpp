#include "cgroups_collector/unix_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "cgroups_collector/counters.h"
#include "cgroups_collector/message/message.h"
#include "core/fault.h"
#include "core/fs.h"
#include "logger/logger.h"

namespace evr::cgroups_collector {

using Clock_ = std::chrono::steady_clock;

namespace {

Error checkKept(int fd, const std::string& path, unsigned mode) {
  int listening = 0;
  socklen_t len = sizeof listening;
  if (Error err = CheckUnixSocketAt(fd, SOCK_STREAM, path, mode)) return err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
    return Error::New("not listening");
  return {};
}

}  // namespace

Result<std::unique_ptr<unixServer>> newUnixServer(const std::string& path, unsigned mode, handler& h,
                                                  unixServerOptions opts) {
  SocketStore& store = opts.store ? *opts.store : ProcessSocketStore();
  if (Fd taken = store.Take(kStoreName)) {
    if (Error why = checkKept(taken.get(), path, mode)) {
      logger::S().Warnf("the stored run-time report socket does not fit: {}: opening a new one", why);
      taken.Reset();
      store.Drop(kStoreName);
    } else {
      int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake < 0) return Error::Wrap(fmt::format("failed to listen on {}", path), Error::Errno("eventfd", errno));
      const int flags = ::fcntl(taken.get(), F_GETFL);
      if (flags >= 0) (void)::fcntl(taken.get(), F_SETFL, flags | O_NONBLOCK);
      logger::S().Infof("took over the stored run-time report socket {}", path);
      const bool kept = store.Keep(kStoreName, taken.get());
      return std::unique_ptr<unixServer>(new unixServer(path, taken.Release(), wake, h, opts, kept ? &store : nullptr));
    }
  }
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (Error err = OsFs().MkdirAll(dir, 0700)) return Error::Wrap("failed to create socket directory", err);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logger::S().Warnf("failed to remove socket file: {}", Error::Errno("remove " + path, errno));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Error::WithCause(fmt::format("failed to listen on {}: listen unix {}: path too long", path, path),
                            Error::New("path too long"));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::Wrap(fmt::format("failed to listen on {}", path), Error::Errno("socket", errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    Error cause = Error::Errno("listen unix " + path, errno);
    ::close(fd);
    return Error::Wrap(fmt::format("failed to listen on {}", path), cause);
  }
  if (::chmod(path.c_str(), mode) != 0) {
    Error cause = Error::Errno("chmod " + path, errno);
    ::close(fd);
    ::unlink(path.c_str());
    return Error::Wrap("failed to change socket mode", cause);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error cause = Error::Errno("eventfd", errno);
    ::close(fd);
    ::unlink(path.c_str());
    return Error::Wrap(fmt::format("failed to listen on {}", path), cause);
  }
  const bool kept = store.Keep(kStoreName, fd);
  return std::unique_ptr<unixServer>(new unixServer(path, fd, wake, h, opts, kept ? &store : nullptr));
}

unixServer::unixServer(std::string path, int fd, int wake_fd, handler& h, unixServerOptions o, SocketStore* kept_in)
    : path_(std::move(path)),
      fd_(fd),
      wakeFd_(wake_fd),
      handler_(h),
      opts_(o),
      keptIn_(kept_in),
      conns_(opts_.startThread) {}

bool unixServer::stays() const { return keptIn_ != nullptr && keptIn_->KeepsPastExit(); }

unixServer::~unixServer() {
  Close();
  conns_.Join();
  ::close(fd_);
  ::close(wakeFd_);
}

void unixServer::Close() {
  if (closed_.exchange(true)) return;
  // A listener that outlives us is shared with the next process: its file
  // stays, and shutting it down would refuse that process's clients too.
  // Otherwise no client finds the file from here on; those already waiting
  // are still accepted by serve before it shuts the listener.
  stays_ = stays();
  if (!stays_) ::unlink(path_.c_str());
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void unixServer::acceptWaiting() {
  // The listener does not block: this ends with the last connection queued.
  for (;;) {
    const int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINVAL) {
        logger::S().Errorf("failed to accept connection: {}", Error::Errno("accept unix " + path_, errno));
      }
      return;
    }
    try {
      conns_.Go([this, cfd] { processConn(cfd, handler_, opts_.readTimeout); });
    } catch (const std::system_error&) {
      // No thread to be had: served here, one after another.
      processConn(cfd, handler_, opts_.readTimeout);
    }
  }
}

void unixServer::serve(const Signal& stop) {
  std::thread closer([this, &stop] {
    // Wait for stop (or an earlier Close), give clients drainGrace, close.
    while (!closed_.load()) {
      if (stop.WaitFor(std::chrono::milliseconds(100))) break;
    }
    // Clients that connect during the grace are still served here; with the
    // listener kept, the next process accepts them instead.
    auto end = Clock_::now() + (stays() ? Clock_::duration::zero() : opts_.drainGrace);
    while (!closed_.load() && Clock_::now() < end) {
      std::this_thread::sleep_for(std::min<Clock_::duration>(std::chrono::milliseconds(20), end - Clock_::now()));
    }
    Close();
  });
  // While accepting fails for want of descriptors or memory, the waiting
  // connection keeps the listener readable: wait a little between attempts
  // (5 ms, doubling up to 1 s) instead of turning at full speed.
  std::chrono::milliseconds backoff{0};
  const auto backOff = [&] {
    backoff = std::min<std::chrono::milliseconds>(
        backoff == std::chrono::milliseconds(0) ? std::chrono::milliseconds(5) : 2 * backoff, std::chrono::seconds(1));
    pollfd w{wakeFd_, POLLIN, 0};  // Close cuts the wait short
    (void)::poll(&w, 1, static_cast<int>(backoff.count()));
  };
  try {
    while (!closed_.load()) {
      auto deadline = Clock_::now() + opts_.listenTimeout;
      bool timedOut = false;
      int cfd = -1;
      while (!closed_.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock_::now()).count();
        if (left <= 0) {
          timedOut = true;
          break;
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (n < 0 && errno != EINTR) {
          logger::S().Errorf("failed to accept connection: {}", Error::Errno("poll", errno));
          continue;
        }
        if (n <= 0 || closed_.load()) continue;
        cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd >= 0) {
          backoff = std::chrono::milliseconds(0);
          break;
        }
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
        if (closed_.load()) break;
        logger::S().Errorf("failed to accept connection: {}", Error::Errno("accept unix " + path_, err));
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) backOff();
      }
      if (cfd < 0 || timedOut) continue;  // closed, or the listen deadline passed
      conns_.Reap();
      try {
        conns_.Go([this, cfd] { processConn(cfd, handler_, opts_.readTimeout); });
      } catch (const std::system_error& e) {
        // No thread to be had (the system's limit, or memory): this
        // connection goes unserved, the next ones are tried after a pause.
        ::close(cfd);
        logger::S().Errorf("failed to accept connection: {}",
                           Error::Errno("start connection thread", e.code().value()));
        backOff();
      }
    }
  } catch (...) {
    Close();
    closer.join();
    conns_.Join();
    CaptureFault(std::current_exception());
    return;
  }
  closer.join();
  // Every stop serves the clients that connected before it: with a kept
  // listener a stop for good would otherwise lose them with it.
  acceptWaiting();
  if (!stays_) ::shutdown(fd_, SHUT_RDWR);
  conns_.Join();
}

void processConn(int fd, handler& h, std::chrono::nanoseconds readTimeout) {
  std::string buf;
  size_t cap = 4096;
  buf.reserve(cap);
  char chunk[4096];
  auto deadline = Clock_::now() + readTimeout;
  Error err;
  for (;;) {
    message::ScanResult r = message::ScanMsg(buf, false);
    if (r.has_body) {
      h.handle(r.body);
      break;
    }
    if (buf.size() >= cap) {
      if (cap >= message::kMaxFrameSize) {
        err = Error::New("bufio.Scanner: token too long");
        break;
      }
      cap *= 2;
      buf.reserve(cap);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock_::now()).count();
    if (left <= 0) {
      err = Error::New("read unix: i/o timeout", ErrorKind::kTimeout);
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int pn = ::poll(&p, 1, static_cast<int>(left));
    if (pn < 0) {
      if (errno == EINTR) continue;
      err = Error::Errno("read unix", errno);
      break;
    }
    if (pn == 0) continue;  // deadline checked above
    size_t want = std::min(sizeof chunk, cap - buf.size());
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = Error::Errno("read unix", errno);
      break;
    }
    if (n == 0) break;  // ended before a whole frame: nothing to deliver
    buf.append(chunk, static_cast<size_t>(n));
  }
  if (err) {
    ProcessCounters().FramesFailed.fetch_add(1, std::memory_order_relaxed);
    logger::S().Errorf("failed to read message: {}", err);
  }
  ::close(fd);
}

}  // namespace evr::cgroups_collector
