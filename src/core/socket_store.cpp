#include "core/socket_store.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace evr {
namespace {

class None final : public SocketStore {
 public:
  Fd Take(std::string_view) override { return Fd(); }
  bool Keep(std::string_view, int) override { return false; }
  void Drop(std::string_view) override {}
};

std::atomic<SocketStore*> installed{nullptr};

}  // namespace

Error CheckUnixSocketAt(int fd, int type, const std::string& path, mode_t mode) {
  int domain = 0, got = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
    return Error::New("not a unix socket");
  len = sizeof got;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &got, &len) != 0 || got != type)
    return Error::New(type == SOCK_DGRAM ? "not a datagram socket" : "not a stream socket");
  sockaddr_un addr{};
  socklen_t alen = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) return Error::Errno("getsockname", errno);
  const size_t plen = alen > offsetof(sockaddr_un, sun_path) ? alen - offsetof(sockaddr_un, sun_path) : 0;
  const std::string bound(addr.sun_path, strnlen(addr.sun_path, plen));
  if (bound != path) return Error::New(fmt::format("bound at {}, not at {}", bound, path));
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Error::Errno("stat " + path, errno);
  if (!S_ISSOCK(st.st_mode)) return Error::New(path + " is not a socket");
  if ((st.st_mode & 07777) != mode) return Error::New(fmt::format("mode {:04o}, not {:04o}", st.st_mode & 07777, mode));
  return {};
}

SocketStore& NoSocketStore() {
  static None none;
  return none;
}

SocketStore& ProcessSocketStore() {
  SocketStore* s = installed.load(std::memory_order_acquire);
  return s ? *s : NoSocketStore();
}

void SetProcessSocketStore(SocketStore* store) { installed.store(store, std::memory_order_release); }

}  // namespace evr
