/*
 * Connects to a Unix-domain stream socket under a context's deadline and wraps the descriptor in a
 * connection whose writes carry a deadline of their own. The kernel's send timeout bounds both the
 * connect and the later blocking sends, so the dial clears it before handing the socket over.
 * Expired waits are reported as the one timeout error, wrapped with the operation and address, so
 * callers can tell them from other failures.
 */
#include "scoperun/client/dialer.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

namespace evr::scoperun::client {

const Error ErrCanceled = Error::Fixed("context canceled");

namespace {

const Error ErrDeadline = Error::Fixed("i/o timeout", ErrorKind::kTimeout);

// Time left until deadline as a socket timeout; false when none is left.
bool TimeoutUntil(SysTime deadline, timeval* tv) {
  // Microseconds are the resolution of timeval. Anything that rounds to zero must count as
  // expired, because a zero SO_SNDTIMEO means wait forever. For example, 1,500,000 left becomes 1
  // s and 500,000 us.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SystemClock().Now());
  if (left.count() <= 0) return false;
  tv->tv_sec = left.count() / 1000000;
  tv->tv_usec = left.count() % 1000000;
  return true;
}

// Owns the descriptor; fd_ is -1 once closed, and the methods test for that first.
class UnixConn : public Conn {
 public:
  UnixConn(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  ~UnixConn() override { (void)Close(); }

  Error SetWriteDeadline(SysTime deadline) override {
    if (fd_ < 0) return Error::New("set deadline on closed connection");
    write_deadline_ = deadline;
    has_deadline_ = true;
    timeval tv{};
    if (!TimeoutUntil(deadline, &tv)) return Error();  // Write reports the timeout
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return Error::Errno(fmt::format("set write deadline on unix {}", address_), errno);
    }
    return Error();
  }

  // Loops because send may take only part of the data. Empty data succeeds without looking at the
  // deadline.
  Error Write(std::string_view data) override {
    if (fd_ < 0) return Error::New("write on closed connection");
    size_t done = 0;
    while (done < data.size()) {
      timeval tv{};
      if (has_deadline_ && !TimeoutUntil(write_deadline_, &tv)) {
        return Error::Wrap(fmt::format("write unix {}", address_), ErrDeadline);
      }
      // MSG_NOSIGNAL makes a vanished peer an EPIPE error here instead of a SIGPIPE that could end
      // the process.
      ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // This is how an expired SO_SNDTIMEO shows up on a blocking socket.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          return Error::Wrap(fmt::format("write unix {}", address_), ErrDeadline);
        }
        return Error::Errno(fmt::format("write unix {}", address_), errno);
      }
      done += static_cast<size_t>(n);
    }
    return Error();
  }

  Error Close() override {
    if (fd_ < 0) return Error();
    int rc = close(fd_);
    // Cleared even when close failed, so the destructor cannot close a number that has since been
    // reused.
    fd_ = -1;
    if (rc != 0) return Error::Errno(fmt::format("close unix {}", address_), errno);
    return Error();
  }

 private:
  int fd_;
  std::string address_;
  SysTime write_deadline_{};
  bool has_deadline_ = false;
};

}  // namespace

Result<std::unique_ptr<Conn>> UnixDialer::DialContext(const Context& ctx, std::string_view network,
                                                       std::string_view address) {
  const std::string where = fmt::format("dial {} {}", network, address);
  if (network != "unix") return Error::New(fmt::format("{}: unknown network {}", where, network));
  // Checked before the deadline, so a context both cancelled and expired reports the cancellation.
  if (ctx.Cancelled()) return Error::Wrap(where, ErrCanceled);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Refusing a length equal to the array keeps a terminating zero from the cleared struct: with
  // 108 bytes, as on Linux, 107 is the longest path.
  if (address.empty() || address.size() >= sizeof sa.sun_path) {
    return Error::New(fmt::format("{}: invalid address length", where));
  }
  std::memcpy(sa.sun_path, address.data(), address.size());

  timeval tv{};
  if (!TimeoutUntil(ctx.Deadline(), &tv)) return Error::Wrap(where, ErrDeadline);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Errno(where, errno);
  // A Unix stream connect waits while the listener's backlog is full; the send
  // timeout bounds that wait.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    Error err = Error::Errno(where, errno);
    close(fd);
    return err;
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR && !ctx.Cancelled() && TimeoutUntil(ctx.Deadline(), &tv));
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(fd);
    if (e == EAGAIN || e == EINPROGRESS || e == EINTR) return Error::Wrap(where, ErrDeadline);
    return Error::Errno(where, e);
  }
  // Writes get their own deadline; until then they may block.
  timeval none{};
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  // From here the connection owns fd and closes it.
  return std::unique_ptr<Conn>(std::make_unique<UnixConn>(fd, std::string(address)));
}

}  // namespace evr::scoperun::client
