#include "reqwarden/reqwarden.h"

#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "reqwarden/fields.h"

namespace evr::reqwarden {
namespace {

// How often a reader waiting on a full queue looks at its stop flag.
constexpr auto kFullQueueRecheck = std::chrono::milliseconds(100);

struct Owner {
  uid_t uid;
  gid_t gid;
};

Result<Owner> lookupUser(const std::string& name) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (found) return Owner{pw.pw_uid, pw.pw_gid};
    // "not found" is reported as 0 or as one of these, depending on the source.
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
      return Error::New(fmt::format("user: unknown user {}", name), ErrorKind::kNotFound);
    }
    return Error::Errno(fmt::format("user: lookup username {}", name), rc);
  }
}

std::string describe(const RequestConsumers& c) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, q] : c) {
    out += fmt::format("{}{}:{}", first ? "" : " ", name, static_cast<const void*>(q.get()));
    first = false;
  }
  return out + "]";
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() { (void)Close(); }

Error Socket::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 && errno != EINTR) return Error::Errno("close", errno);
  return {};
}

Result<Socket> SetupSocket(const std::string& path, const std::string& owner, mode_t mode) {
  logger::S().Debug("Setting up reqwarden socket");
  (void)unlink(path.c_str());  // a stale socket of an earlier run

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    Error cause = Error::New(fmt::format("bind {}: socket path empty or too long", path));
    return Error::WithCause("failed to listen unixgram " + cause.Message(), cause);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  Socket sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    Error cause = Error::Errno("socket", errno);
    return Error::WithCause("failed to listen unixgram " + cause.Message(), cause);
  }
  // Before the bind: every datagram that can reach the socket carries its
  // sender's credentials (the distributor takes only the owner's and root's).
  int on = 1;
  if (setsockopt(sock.fd(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    Error cause = Error::Errno("setsockopt SO_PASSCRED", errno);
    return Error::WithCause("failed to listen unixgram " + cause.Message(), cause);
  }
  if (bind(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Error cause = Error::Errno(fmt::format("bind {}", path), errno);
    return Error::WithCause("failed to listen unixgram " + cause.Message(), cause);
  }
  if (chmod(path.c_str(), mode) != 0) {
    return Error::Wrap("failed to change socket mode", Error::Errno(fmt::format("chmod {}", path), errno));
  }
  if (owner.empty()) return sock;
  auto who = lookupUser(owner);
  if (!who.ok()) return who.error();
  int rc;
  do {
    rc = chown(path.c_str(), who->uid, who->gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Error::Wrap("failed to change socket owner", Error::Errno(fmt::format("chown {}", path), errno));
  }
  return sock;
}

Result<Request> ParseRequest(std::string_view text) {
  logger::S().Debug("parsing request");
  return ParseFields(text);
}

std::atomic<uint64_t>& ForeignDatagrams() {
  static std::atomic<uint64_t> n{0};
  return n;
}

RequestDistributor::RequestDistributor(Socket conn, const RequestConsumers& consumers, int wake_fd, uid_t owner)
    : conn_(std::move(conn)), consumers_(consumers), wake_fd_(wake_fd), owner_(owner) {}

Result<std::unique_ptr<RequestDistributor>> NewRequestDistributor(Socket conn, const RequestConsumers& consumers,
                                                                  uid_t owner) {
  // The kernel then gives each datagram its sender's credentials (set up by
  // SetupSocket already; a socket kept by an earlier program may lack it:
  // what that one queued without credentials is dropped as unknown).
  int on = 1;
  if (setsockopt(conn.fd(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return Error::Wrap("failed to create reqwarden distributor", Error::Errno("setsockopt SO_PASSCRED", errno));
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Error::Wrap("failed to create reqwarden distributor", Error::Errno("eventfd", errno));
  return std::unique_ptr<RequestDistributor>(new RequestDistributor(std::move(conn), consumers, wake, owner));
}

ssize_t RequestDistributor::receive(char* buf, size_t size) {
  iovec iov{buf, size};
  // Room for the credentials only: descriptors a sender attaches do not fit
  // and are closed by the kernel.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(conn_.fd(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  const ucred* cred = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    }
  }
  if (cred == nullptr) {
    dropForeign(static_cast<uid_t>(-1), 0);
    return 0;
  }
  if (cred->uid != 0 && cred->uid != owner_) {
    dropForeign(cred->uid, cred->pid);
    return 0;
  }
  return n;
}

void RequestDistributor::dropForeign(uid_t uid, pid_t pid) {
  ForeignDatagrams().fetch_add(1, std::memory_order_relaxed);
  ++foreignUnlogged_;
  const auto now = std::chrono::steady_clock::now();
  if (foreignLogged_ != std::chrono::steady_clock::time_point{} && now - foreignLogged_ < kForeignLogEvery) return;
  foreignLogged_ = now;
  const std::string who = uid == static_cast<uid_t>(-1) ? std::string("an unknown sender")
                                                        : fmt::format("uid {} (pid {})", uid, pid);
  logger::S().Warnf(
      "dropped {} blocked-request datagram(s) not sent by the socket's owner (uid {}) or root, the last from {}",
      foreignUnlogged_, owner_, who);
  foreignUnlogged_ = 0;
}

RequestDistributor::~RequestDistributor() {
  (void)Close();
  close(wake_fd_);
}

Error RequestDistributor::Listen() {
  MutexLock lk(mu_);
  if (closed_ || reader_.joinable()) return {};
  try {
    reader_ = std::thread([this] { process(); });
  } catch (const std::system_error& e) {
    return Error::Wrap("failed to start reqwarden reader", Error::Errno("thread", e.code().value()));
  }
  return {};
}

Error RequestDistributor::Close() {
  abandon_.Raise();
  done_.Raise();
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  // The socket is closed only after the reader is gone, so its descriptor
  // cannot be reused under a read that is still in progress.
  std::thread reader;
  {
    // Close may run on a watcher thread while Listen is still starting the
    // reader; after this block no reader can be started any more.
    MutexLock lk(mu_);
    if (closed_) return {};
    closed_ = true;
    reader = std::move(reader_);
  }
  if (reader.joinable()) reader.join();
  return conn_.Close();
}

Error RequestDistributor::Drain(std::chrono::milliseconds limit, bool shut) {
  bool reading = false;
  {
    MutexLock lk(mu_);
    if (closed_) return {};
    reading = reader_.joinable();
    draining_.store(true);
    // A datagram socket shut for reading refuses new datagrams at the sender
    // (EPIPE) and keeps those already queued for the reader.
    if (shut) {
      if (shutdown(conn_.fd(), SHUT_RD) == 0) {
        shut_.store(true);
      } else {
        logger::S().Error(Error::Errno(fmt::format("shutdown unixgram {}", conn_.fd()), errno).Message());
      }
    }
    done_.Raise();
  }
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (reading && !readerEnded_.WaitFor(limit)) abandon_.Raise();
  return Close();
}

void RequestDistributor::process() {
  char buf[kReadBufferBytes];
  for (;;) {
    if (done_.Raised()) {
      if (draining_.load()) drainQueued(buf, sizeof buf);
      logger::S().Debug("detected close request, closing distributor");
      readerEnded_.Raise();
      return;
    }
    logger::S().Debug("processing request from reqwarden");
    pollfd p[2] = {{conn_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno != EINTR) logger::S().Error(Error::Errno("poll", errno).Message());
      continue;
    }
    if (p[1].revents) continue;  // Close or Drain was called: done is raised
    if (p[0].revents & POLLNVAL) {
      readerEnded_.Raise();
      return;
    }
    ssize_t n = receive(buf, sizeof buf);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        logger::S().Error(Error::Errno(fmt::format("read unixgram {}", conn_.fd()), errno).Message());
      }
      continue;
    }
    handle(buf, static_cast<size_t>(n));
  }
}

void RequestDistributor::drainQueued(char* buf, size_t size) {
  // Read until the socket is empty. Past Drain's limit (abandon_), a shut
  // socket, which takes nothing new, is still read to its end, its requests
  // only counted as given up; an open one is left as it is.
  for (;;) {
    if (abandon_.Raised() && !shut_.load()) break;
    ssize_t n = receive(buf, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        logger::S().Error(Error::Errno(fmt::format("read unixgram {}", conn_.fd()), errno).Message());
      }
      break;
    }
    handle(buf, static_cast<size_t>(n));
  }
  if (givenUp_ > 0) {
    logger::S().Errorf("{} blocked requests queued at stop were not counted: their rule's queue stayed full",
                       givenUp_);
  }
}

void RequestDistributor::handle(const char* buf, size_t n) {
  if (n >= kReadBufferBytes) {
    logger::S().Errorf("length of the request more (or equal) than buffer {} bytes", kReadBufferBytes);
  }
  std::string_view d(buf, n);
  size_t at = d.find(kMarker);
  if (at == std::string_view::npos) return;
  auto req = ParseRequest(d.substr(at + kMarker.size()));
  if (!req.ok()) {
    logger::S().Error(req.error().Message());
    return;
  }
  if (req->List == kNoList) return;
  if (!distribute(std::move(*req))) ++givenUp_;
}

bool RequestDistributor::distribute(Request req) {
  if (logger::S().Enabled(logger::Level::Debug)) {
    logger::S().Debugf("distributing requests to consumers: {}", describe(consumers_));
  }
  auto it = consumers_.find(req.List);
  if (it == consumers_.end() || !it->second) return true;
  // Waits while the queue is full; Close (or Drain past its limit) during
  // the wait gives up this one.
  while (!abandon_.Raised()) {
    if (it->second->PushFor(req, kFullQueueRecheck) != PushResult::kTimeout) return true;
  }
  return false;
}

SocketPlace DefaultSocketPlace() {
  SocketPlace place{RootPath(kSocketPath), std::string(kSocketOwner), kSocketMode};
  // An empty value must not leave the socket with root: the filter, running
  // as its own user, could then send nothing.
  if (const char* owner = std::getenv(kSocketOwnerEnv)) {
    const std::string_view o = TrimSpace(owner);
    if (!o.empty()) place.owner = std::string(o);
  }
  return place;
}

Error RunBlockedRequestTask(std::function<void()> raise_ready, const RequestConsumers& requests,
                            const Signal& stop) {
  return RunBlockedRequestTask(DefaultSocketPlace(), std::move(raise_ready), requests, stop);
}

Error CheckKeptSocket(int fd, const SocketPlace& place) {
  if (Error err = CheckUnixSocketAt(fd, SOCK_DGRAM, place.path, place.mode)) return err;
  struct stat st {};
  if (lstat(place.path.c_str(), &st) != 0) return Error::Errno(fmt::format("stat {}", place.path), errno);
  if (!place.owner.empty()) {
    auto who = lookupUser(place.owner);
    if (!who.ok()) return who.error();
    if (st.st_uid != who->uid || st.st_gid != who->gid)
      return Error::New(fmt::format("owned by {}:{}, not by {} ({}:{})", st.st_uid, st.st_gid, place.owner,
                                    who->uid, who->gid));
  }
  return {};
}

Error RunBlockedRequestTask(const SocketPlace& place, std::function<void()> raise_ready,
                            const RequestConsumers& requests, const Signal& stop, SocketStore& store) {
  Socket taken(store.Take(kStoreName).Release());
  if (taken.valid()) {
    if (Error why = CheckKeptSocket(taken.fd(), place)) {
      logger::S().Warnf("the stored reqwarden socket does not fit: {}: opening a new one", why);
      (void)taken.Close();
      store.Drop(kStoreName);
    } else {
      logger::S().Infof("took over the stored reqwarden socket {}", place.path);
    }
  }
  Result<Socket> sock = taken.valid() ? Result<Socket>(std::move(taken))
                                      : SetupSocket(place.path, place.owner, place.mode);
  if (!sock.ok()) return sock.error();
  // Who may send beside root: the named owner (looked up by the set-up or
  // the check of the kept socket just now), else this process's own user.
  uid_t sender = ::geteuid();
  if (!place.owner.empty()) {
    auto who = lookupUser(place.owner);
    if (!who.ok()) return who.error();
    sender = who->uid;
  }
  // A kept socket and its file stay for the next process when this one
  // stops: datagrams sent in between wait in it instead of being refused.
  const bool kept = store.Keep(kStoreName, sock->fd());
  const auto release = [&] {
    if (!kept) (void)unlink(place.path.c_str());
  };
  // Whether the socket outlives this process is known only at the stop (a
  // reload hands it on, a stop for good without a manager does not).
  bool stays = false;
  if (raise_ready) raise_ready();
  auto made = NewRequestDistributor(std::move(*sock), requests, sender);
  if (!made.ok()) {
    release();
    return made.error();
  }
  std::unique_ptr<RequestDistributor>& dist = *made;
  Signal finished;
  Signal abandon;  // the task gives up before serving: the watcher ends too
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      if (Signal::WaitAny({&stop, &abandon}) == 0) {
        logger::S().Info("closing reqwarden");
        // What reqwarden sent before the stop is counted. Later senders are
        // refused, unless the socket outlives us: then it stays open for the
        // next process, and what they send waits in it.
        stays = kept && store.KeepsPastExit();
        (void)dist->Drain(kStopDrainLimit, !stays);
      } else {
        (void)dist->Close();
      }
      finished.Raise();
    });
  } catch (const std::system_error& e) {
    release();
    return Error::Wrap("failed to start reqwarden watcher", Error::Errno("thread", e.code().value()));
  }
  logger::S().Info("listening reqwarden started");
  Error err = dist->Listen();
  if (err) abandon.Raise();
  finished.Wait();
  watcher.join();
  logger::S().Info("listening reqwarden stopped");
  if (!stays) (void)unlink(place.path.c_str());
  return err;
}

}  // namespace evr::reqwarden
