/*
 * Both public calls go through one helper that reads NOTIFY_SOCKET afresh, builds the Unix
 * address, connects a new datagram socket, sends the state with a single message and closes the
 * socket. Failures up to and including the connect share one wording that wraps the errno cause; a
 * failed send is reported on its own.
 */
#include "systemd/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace evr::systemd {

namespace {

// Sends state, with fd attached when it is not -1.
Error send(std::string_view state, int attach) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  std::string addr = env ? env : "";
  if (addr.empty()) return Error::New("SdNotify: NOTIFY_SOCKET not set");

  const auto connect_error = [&](const char* op, int err) {
    Error cause = Error::Errno(fmt::format("dial unixgram {}: {}", addr, op), err);
    return Error::WithCause("SdNotify: could not connect to NOTIFY_SOCKET " + cause.Message(), cause);
  };

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // One byte must stay free for the NUL: with the 108 bytes of sun_path on Linux, 107 characters
  // pass and 108 are refused before the copy could overrun the array.
  if (addr.size() >= sizeof(sa.sun_path)) return connect_error("connect", ENAMETOOLONG);
  std::memcpy(sa.sun_path, addr.data(), addr.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size());
  // In an abstract name every byte within the length counts, so no NUL is added: "@ab" gives the
  // offset plus 3, the path "/ab" the offset plus 4.
  if (addr[0] == '@') {
    sa.sun_path[0] = '\0';  // abstract namespace
  } else {
    len += 1;  // include the terminating NUL
  }

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return connect_error("socket", errno);
  Error result;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    result = connect_error("connect", errno);
  } else {
    iovec iov{const_cast<char*>(state.data()), state.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // The kernel puts its own reference to the open file into the message, so the caller still
    // owns attach.
    if (attach >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &attach, sizeof attach);
    }
    ssize_t n;
    do {
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // The error is built here because the close below may change errno.
    if (n < 0) result = Error::Errno(fmt::format("write unixgram {}", addr), errno);
  }
  ::close(fd);
  return result;
}

}  // namespace

Error SdNotify(std::string_view state) { return send(state, -1); }

Error SdNotifyWithFd(std::string_view state, int fd) { return send(state, fd); }

}  // namespace evr::systemd
