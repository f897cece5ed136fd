/*
 * Tells whether a unix socket descriptor still belongs to a given path, and holds the process-wide
 * pointers to the socket store and the batch journal. CheckUnixSocketAt tests the socket itself,
 * then the file at the path, and last compares that file with the one UnixSocketFile gets from the
 * kernel over netlink. The two pointers are stored with release and loaded with acquire, so a
 * thread that sees a pointer also sees the object as it was set up before. Neither object is owned
 * here.
 */
#include "core/socket_store.h"

#include "core/batch_journal.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace evr {
namespace {

// Keep stores nothing, so KeepsPastExit must override the base's true: a source then releases its
// socket when it stops.
class None final : public SocketStore {
 public:
  Fd Take(std::string_view) override { return Fd(); }
  bool Keep(std::string_view, int) override { return false; }
  void Drop(std::string_view) override {}
  bool KeepsPastExit() const override { return false; }
};

std::atomic<SocketStore*> installed{nullptr};

}  // namespace

Error CheckUnixSocketAt(int fd, int type, const std::string& path, mode_t mode) {
  int domain = 0, got = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
    return Error::New("not a unix socket");
  // getsockopt writes the length back, so it is set again before the second call.
  len = sizeof got;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &got, &len) != 0 || got != type)
    return Error::New(type == SOCK_DGRAM ? "not a datagram socket" : "not a stream socket");
  sockaddr_un addr{};
  socklen_t alen = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) return Error::Errno("getsockname", errno);
  // An unnamed socket reports just its family: alen is 2, plen 0 and bound empty. An abstract name
  // starts with a zero byte and also reads as empty, so neither matches a real path.
  const size_t plen = alen > offsetof(sockaddr_un, sun_path) ? alen - offsetof(sockaddr_un, sun_path) : 0;
  const std::string bound(addr.sun_path, strnlen(addr.sun_path, plen));
  if (bound != path) return Error::New(fmt::format("bound at {}, not at {}", bound, path));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at path fails the S_ISSOCK test even when it
  // leads to a socket.
  if (lstat(path.c_str(), &st) != 0) return Error::Errno("stat " + path, errno);
  if (!S_ISSOCK(st.st_mode)) return Error::New(path + " is not a socket");
  // The mask drops the file type bits: a socket's st_mode of 0140660 becomes 0660 before it is
  // compared with mode.
  if ((st.st_mode & 07777) != mode) return Error::New(fmt::format("mode {:04o}, not {:04o}", st.st_mode & 07777, mode));
  // Name, mode and owner are the same for any socket bound there later (by
  // another instance, say): only the file's identity tells them apart.
  Result<FileId> file = UnixSocketFile(fd);
  if (!file.ok()) return Error::Wrap("cannot tell which file the socket is bound to", file.error());
  const FileId at{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (!(*file == at)) {
    return Error::New(fmt::format("{} is another socket's file (inode {}, the socket's is {})", path, at.ino, file->ino));
  }
  return {};
}

// fstat on a socket gives the inode of the socket object, not of the file it is bound to. That
// number is the key for the diagnostics request, and the file's own device and inode come back in
// the UNIX_DIAG_VFS attribute.
Result<FileId> UnixSocketFile(int fd) {
  struct stat self {};
  if (fstat(fd, &self) != 0) return Error::Errno("fstat", errno);
  Fd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return Error::Errno("socket diagnostics", errno);
  struct {
    nlmsghdr h;
    unix_diag_req r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel answers for the one socket asked about, so a single recv is
  // enough.
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = 1;
  req.r.sdiag_family = AF_UNIX;
  req.r.udiag_states = ~0u;
  req.r.udiag_ino = static_cast<uint32_t>(self.st_ino);
  req.r.udiag_show = UDIAG_SHOW_VFS;
  req.r.udiag_cookie[0] = req.r.udiag_cookie[1] = ~0u;  // no cookie: look up by inode
  if (send(diag.get(), &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req))
    return Error::Errno("socket diagnostics: send", errno);
  alignas(nlmsghdr) char buf[1024];
  const ssize_t n = recv(diag.get(), buf, sizeof buf, 0);
  if (n < 0) return Error::Errno("socket diagnostics: recv", errno);
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<size_t>(n))) return Error::New("socket diagnostics: short answer");
  if (h->nlmsg_type == NLMSG_ERROR) {
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) return Error::New("socket diagnostics: short error");
    // The kernel puts a negative errno in the message, -ENOENT for instance; the sign is turned
    // for Error::Errno.
    return Error::Errno("socket diagnostics", -e->error);
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
    return Error::New("socket diagnostics: unexpected answer");
  const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
  // udiag_ino has 32 bits, so the inode is narrowed here just as it was in the request.
  if (msg->udiag_ino != static_cast<uint32_t>(self.st_ino)) return Error::New("socket diagnostics: another socket");
  size_t left = h->nlmsg_len - NLMSG_LENGTH(sizeof *msg);
  const auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(msg) + NLMSG_ALIGN(sizeof *msg));
  for (; RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type != UNIX_DIAG_VFS || RTA_PAYLOAD(a) < sizeof(unix_diag_vfs)) continue;
    // Copied out, so that the fields are read from a properly aligned object. As an example of the
    // split below, a device of 0x800002 gives major 8 and minor 2.
    unix_diag_vfs v;
    std::memcpy(&v, RTA_DATA(a), sizeof v);
    // The kernel's own device encoding (major above bit 20), not stat's.
    return FileId{static_cast<uint64_t>(makedev(v.udiag_vfs_dev >> 20, v.udiag_vfs_dev & 0xfffff)), v.udiag_vfs_ino};
  }
  // Reached when the answer carries no file attribute, as for an unnamed or abstract socket.
  return Error::New("not bound to a file");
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

namespace {
std::atomic<BatchJournal*> journal{nullptr};
}  // namespace

// Null until a journal is set and again once it is cleared, with no fallback object as the store
// has, so callers must check. The daemon clears it before it closes the collector whose store the
// journal came from.
BatchJournal* ProcessBatchJournal() { return journal.load(std::memory_order_acquire); }
void SetProcessBatchJournal(BatchJournal* j) { journal.store(j, std::memory_order_release); }

}  // namespace evr
