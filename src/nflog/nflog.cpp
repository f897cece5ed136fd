#include "nflog/nflog.h"

#include <arpa/inet.h>
#include <libnetfilter_log/linux_nfnetlink_log.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/fault.h"
#include "logger/logger.h"
#include "nflog/batch.h"

namespace evr::nflog {
namespace {

// One netlink datagram carries a batch of log messages; the kernel keeps each
// batch well below this.
constexpr size_t kRecvBufBytes = 256 * 1024;
// How long a configuration request waits for the kernel's answer.
constexpr int kAnswerWaitMs = 5000;
// How often, at most, the receiving thread reads the socket's drop count.
constexpr auto kDropsLookEvery = std::chrono::seconds(1);
constexpr uint16_t kConfigMsgType = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;

Error setReceiveBuffer(int fd) {
  int size = kReceiveBufferBytes;
  // The forcing option (needs CAP_NET_ADMIN) is not capped by rmem_max.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) return {};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) return {};
  return Error::Errno("setsockopt SO_RCVBUF", errno);
}

// The receive buffer, and no error mark on overruns: an overrun marks the
// socket with an error (ENOBUFS), and a socket in error is dropped by a
// service manager that holds it. Overruns are counted from the kernel's drop
// counter instead.
Error prepareSocket(int fd) {
  if (Error err = setReceiveBuffer(fd)) return err;
  int on = 1;
  if (setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on) != 0)
    return Error::Errno("setsockopt NETLINK_NO_ENOBUFS", errno);
  return {};
}

Result<Fd> openSocket() {
  Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!fd) return Error::Errno("nflog open", errno);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&self), sizeof self) < 0)
    return Error::Errno("nflog open", errno);
  return fd;
}

bool isNetfilterSocket(int fd) {
  int domain = 0, proto = -1, type = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK) return false;
  len = sizeof proto;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0 || proto != NETLINK_NETFILTER) return false;
  len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_RAW;
}

// Messages the socket lost because its receive buffer was full (the kernel's
// count, which lives as long as the socket does, across processes).
uint64_t socketDrops(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof(uint32_t))
    return 0;
  return info[SK_MEMINFO_DROPS];
}

// Appends one attribute to a message under construction.
void putAttr(std::vector<uint8_t>& m, uint16_t type, const void* data, uint16_t len) {
  const size_t at = m.size();
  m.resize(at + NLA_ALIGN(NLA_HDRLEN + len), 0);
  nlattr a{static_cast<uint16_t>(NLA_HDRLEN + len), type};
  std::memcpy(m.data() + at, &a, sizeof a);
  std::memcpy(m.data() + at + NLA_HDRLEN, data, len);
}

}  // namespace

Result<std::unique_ptr<Listener>> New(uint32_t copyRange, uint16_t group, uint32_t flushTimeout, uint32_t qthresh,
                                      Callback callback, const Signal& stop, Counters* counters, SocketStore& store) {
  std::unique_ptr<Listener> l(new Listener());
  l->store_ = &store;
  if (Fd taken = store.Take(kStoreName)) {
    if (isNetfilterSocket(taken.get())) {
      l->fd_ = std::move(taken);
      l->taken_ = true;
    } else {
      logger::S().Errorf("the stored NFLOG socket is not a netfilter netlink socket: opening a new one");
      store.Drop(kStoreName);
    }
  }
  if (!l->fd_) {
    auto fd = openSocket();
    if (!fd.ok()) return fd.error();
    l->fd_ = std::move(*fd);
  }
  l->copy_range_ = copyRange;
  l->group_ = group;
  l->flush_timeout_ = flushTimeout;
  l->qthresh_ = qthresh;
  l->cb_ = std::move(callback);
  l->done_ = &stop;
  l->counters_ = counters;
  return l;
}

Listener::~Listener() {
  // Listen joins and closes on every way out; this covers a listener that
  // was created but never listened.
  stopReceiver();
  closeSocket();
}

// The receiving thread blocks in its receive; the stop request alone would
// wait for the next kernel batch. A message from our own wake socket ends
// that receive at once. It is sent again until the thread has gone: when the
// socket's buffer is full the message is refused, but then the thread has
// batches to read and sees the request after the current one.
void Listener::stopReceiver() {
  if (!receiver_.joinable()) return;
  receiver_.request_stop();
  nlmsghdr wake{};
  wake.nlmsg_len = NLMSG_HDRLEN;
  wake.nlmsg_type = NLMSG_NOOP;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port_;
  do {
    (void)sendto(wake_fd_, &wake, sizeof wake, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (!receiverDone_.WaitFor(std::chrono::milliseconds(20)));
  receiver_.join();
}

void Listener::closeSocket() {
  fd_.Reset();
  if (wake_fd_ >= 0) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
}

bool Listener::deliver(const uint8_t* data, size_t n, uint32_t seq, int* answer) {
  bool answered = false;
  // The answer travels in a datagram of its own; packets in the others.
  for (size_t off = 0; n - off >= NLMSG_HDRLEN;) {
    nlmsghdr h;
    std::memcpy(&h, data + off, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > n - off) break;
    if (h.nlmsg_type == NLMSG_ERROR && h.nlmsg_seq == seq && h.nlmsg_len >= NLMSG_HDRLEN + sizeof(int)) {
      int code;
      std::memcpy(&code, data + off + NLMSG_HDRLEN, sizeof code);
      *answer = code;
      answered = true;
    }
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  Error err = ForEachLogged({data, n}, group_, [this](const Attribute& a) {
    ++delivered_outside_loop_;
    cb_.OnPacket(a);
  });
  endBatch();
  if (err) onError(err);
  return answered;
}

Error Listener::request(bool withCommand, uint8_t command, bool withSettings) {
  const uint32_t seq = ++seq_;
  std::vector<uint8_t> m(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), 0);
  if (withCommand) {
    nfulnl_msg_config_cmd cmd{command};
    putAttr(m, NFULA_CFG_CMD, &cmd, sizeof cmd);
  }
  if (withSettings) {
    nfulnl_msg_config_mode mode{};
    mode.copy_range = htonl(copy_range_);
    mode.copy_mode = NFULNL_COPY_PACKET;
    putAttr(m, NFULA_CFG_MODE, &mode, sizeof mode);
    const uint32_t timeout = htonl(flush_timeout_), qthresh = htonl(qthresh_);
    putAttr(m, NFULA_CFG_TIMEOUT, &timeout, sizeof timeout);
    putAttr(m, NFULA_CFG_QTHRESH, &qthresh, sizeof qthresh);
    const uint16_t flags = htons(0);
    putAttr(m, NFULA_CFG_FLAGS, &flags, sizeof flags);
  }
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(m.size());
  h.nlmsg_type = kConfigMsgType;
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  h.nlmsg_seq = seq;
  std::memcpy(m.data(), &h, sizeof h);
  nfgenmsg g{};
  g.nfgen_family = AF_UNSPEC;
  g.version = NFNETLINK_V0;
  g.res_id = htons(group_);
  std::memcpy(m.data() + NLMSG_HDRLEN, &g, sizeof g);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_.get(), m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return Error::Errno("netlink send", errno);

  // The group may be bound already (or just now, by this very request), and
  // the kernel then delivers logged packets ahead of the answer: they are
  // counted as they come.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kRecvBufBytes]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Error::New("no answer from the kernel", ErrorKind::kTimeout);
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return Error::Errno("netlink poll", errno);
    if (ready <= 0) continue;
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd_.get(), buf.get(), kRecvBufBytes, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) continue;
      return Error::Errno("netlink receive", errno);
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers, and only it logs packets
    int answer = 0;
    if (deliver(buf.get(), static_cast<size_t>(n), seq, &answer)) {
      if (answer == 0) return {};
      return Error::Errno("netlink answer", -answer);
    }
  }
}

Error Listener::registerGroup() {
  const auto named = [this](const char* what, const Error& err) {
    // The kernel's own refusal keeps its errno text ("bind group 7: Device
    // or resource busy"); other failures say what went wrong on the way.
    const std::string context = fmt::format("{} {}", what, group_);
    if (err.Kind() == ErrorKind::kTimeout) return Error::New(fmt::format("{}: {}", context, err.Message()));
    const std::string& m = err.Message();
    const std::string_view prefix = "netlink answer: ";
    return Error::New(context + ": " + (m.rfind(prefix, 0) == 0 ? m.substr(prefix.size()) : m));
  };
  if (taken_) {
    // A socket an earlier process kept: configuring the group without binding
    // it succeeds only when this very socket holds the group.
    Error err = request(false, 0, true);
    if (!err) {
      resumed_ = true;
      if (counters_) counters_->Resumed.fetch_add(1, std::memory_order_relaxed);
      const uint64_t drops = socketDrops(fd_.get());
      drops_seen_ = drops;
      // The answer queued behind everything the kernel had logged into the
      // socket meanwhile: those packets have been counted on the way to it.
      logger::S().Infof(
          "nflog: took over the stored socket of group {}: {} packets were waiting in it ({} messages dropped by "
          "the kernel so far)",
          group_, delivered_outside_loop_, drops);
    } else {
      logger::S().Warnf("nflog: the stored socket does not hold group {} ({}): opening a new one", group_,
                        err.Message());
      store_->Drop(kStoreName);
      fd_.Reset();
      taken_ = false;
      auto fd = openSocket();
      if (!fd.ok()) return fd.error();
      fd_ = std::move(*fd);
      if (Error e = prepareSocket(fd_.get())) return e;
    }
  }
  if (!resumed_) {
    if (Error err = request(true, NFULNL_CFG_CMD_BIND, false)) return named("bind group", err);
    if (Error err = request(false, 0, true)) return named("configure group", err);
    drops_seen_ = socketDrops(fd_.get());
  }
  drops_looked_ = std::chrono::steady_clock::now();
  kept_ = store_->Keep(kStoreName, fd_.get());
  return startReceiver();
}

Error Listener::startReceiver() {
  sockaddr_nl self{};
  socklen_t selfLen = sizeof self;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&self), &selfLen) < 0)
    return Error::Errno("netlink getsockname", errno);
  port_ = self.nl_pid;
  wake_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (wake_fd_ < 0) return Error::Errno("netlink wake socket", errno);
  sockaddr_nl any{};
  any.nl_family = AF_NETLINK;
  socklen_t wakeLen = sizeof any;
  if (bind(wake_fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) < 0 ||
      getsockname(wake_fd_, reinterpret_cast<sockaddr*>(&any), &wakeLen) < 0)
    return Error::Errno("netlink wake socket", errno);
  wake_port_ = any.nl_pid;
  // Nothing reads the wake socket: whatever others send it stays within the
  // smallest buffer the kernel allows.
  int smallest = 0;
  (void)setsockopt(wake_fd_, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
  receiver_ = std::jthread([this](std::stop_token st) {
    // A fault on this thread goes through fault capture like one of a task.
    RunGuarded([&] { receive(st); });
    receiverDone_.Raise();
  });
  return {};
}

Error Listener::Listen() {
  if (!fd_) return Error::New("nflog handle already closed");
  struct Exit {
    Listener* l;
    bool listening = false;
    ~Exit() {
      l->stopReceiver();
      if (listening) l->drain();
      if (listening) logger::S().Info("nflog listening stopped");
      l->closeSocket();
    }
  } exit{this};

  if (Error err = prepareSocket(fd_.get())) return err;
  if (Error err = registerGroup()) return Error::Wrap("error while registering nflog", err);
  logger::S().Info("nflog listening");
  exit.listening = true;
  if (Signal::WaitAny({done_, &failed_}) == 1 && !done_->Raised()) return receive_error_;
  return {};
}

// Reading ends here for this process. What the socket holds now is counted
// before it is closed: with the socket kept, what arrives later waits in it
// for the next process; otherwise the group is unbound first, which sends
// the kernel's pending batch, and nothing is left behind.
void Listener::drain() {
  if (!fd_ || failed_.Raised()) return;
  if (!kept_ || !store_->KeepsPastExit()) {
    if (Error err = request(true, NFULNL_CFG_CMD_UNBIND, false)) onError(Error::Wrap("unbind group", err));
  }
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kRecvBufBytes]);
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd_.get(), buf.get(), kRecvBufBytes, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // empty (EAGAIN), or nothing more to read
    }
    if (from.nl_pid != 0) continue;
    int answer = 0;
    (void)deliver(buf.get(), static_cast<size_t>(n), 0, &answer);
  }
  updateDrops();
}

void Listener::updateDrops() {
  const uint64_t drops = socketDrops(fd_.get());
  if (drops <= drops_seen_) return;
  const uint64_t lost = drops - drops_seen_;
  drops_seen_ = drops;
  overruns_.fetch_add(lost, std::memory_order_relaxed);
  if (counters_) counters_->Overruns.fetch_add(lost, std::memory_order_relaxed);
  onError(Error::Errno("netlink receive", ENOBUFS));
}

void Listener::receive(std::stop_token st) {
  const int fd = fd_.get();
  std::unique_ptr<char[]> buf(new char[kRecvBufBytes]);
  while (!st.stop_requested()) {
    // One blocking receive per kernel batch; the drop count is looked at
    // no more than once a second.
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, buf.get(), kRecvBufBytes, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n >= 0) {
      // Any local process may send to a netlink port; only what the kernel
      // sends is a logged packet. Our own wake socket just ends the receive.
      if (from.nl_pid != 0) {
        if (from.nl_pid != wake_port_)
          onError(Error::New(fmt::format(
              "netlink receive: dropped a message from port {}: packets come only from the kernel", from.nl_pid)));
        continue;
      }
      if (n == 0) continue;
      // Our own walk of the datagram rather than the library's: it reads the
      // four attributes the routing needs and nothing else, which makes it a
      // fraction of the library's per-message cost under a flood.
      Error err = ForEachLogged({reinterpret_cast<const uint8_t*>(buf.get()), static_cast<size_t>(n)}, group_,
                                cb_.OnPacket);
      endBatch();
      if (err) onError(err);
      const auto now = std::chrono::steady_clock::now();
      if (now - drops_looked_ >= kDropsLookEvery) {
        drops_looked_ = now;
        updateDrops();
      }
      continue;
    }
    const int e = errno;
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) continue;
    if (e == ENOBUFS) {
      updateDrops();
      continue;
    }
    // The socket is gone: nothing more can arrive on it.
    if (e == EBADF || e == ENOTSOCK) return fail(Error::Errno("netlink receive", e));
    onError(Error::Errno("netlink receive", e));
  }
}

void Listener::fail(Error err) {
  onError(err);
  receive_error_ = std::move(err);
  failed_.Raise();
}

void Listener::endBatch() {
  if (cb_.OnBatchEnd) cb_.OnBatchEnd();
}

void Listener::onError(const Error& err) {
  // A receive on a socket that is no longer open is not an error of the
  // stream: the receiver stops with it, and the task returns it to its runner,
  // which logs it once.
  if (err.Kind() == ErrorKind::kClosed) return;
  logger::S().Errorf("Error while processing nflog: {}", err);
}

Error RunFirewallLogTask(uint16_t group, const PacketConsumers& packets, const PacketConsumers& outgoing,
                         const Signal& stop, Counters& counters, SocketStore& store) {
  auto listener =
      New(100, group, 100, 100, PacketCallback(packets, outgoing, &counters), stop, &counters, store);
  if (!listener.ok()) return Error::Wrap("failed to create NFLOG listener", listener.error());
  if (Error err = (*listener)->Listen()) return Error::Wrap("failed to start NFLOG listener", err);
  return {};
}

Error RunFirewallLogTask(uint16_t group, const PacketConsumers& packets, const PacketConsumers& outgoing,
                         const Signal& stop, SocketStore& store) {
  return RunFirewallLogTask(group, packets, outgoing, stop, ProcessCounters(), store);
}

}  // namespace evr::nflog
