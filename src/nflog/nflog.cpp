#include "nflog/nflog.h"

#include <arpa/inet.h>
#include <libnetfilter_log/libnetfilter_log.h>
#include <libnfnetlink/libnfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "logger/logger.h"
#include "nflog/batch.h"

namespace evr::nflog {
namespace {

// One netlink datagram carries a batch of log messages; the kernel keeps each
// batch well below this.
constexpr size_t kRecvBufBytes = 256 * 1024;

Error setReceiveBuffer(int fd) {
  int size = kReceiveBufferBytes;
  // The forcing option (needs CAP_NET_ADMIN) is not capped by rmem_max.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) return {};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) return {};
  return Error::Errno("setsockopt SO_RCVBUF", errno);
}

}  // namespace

Result<std::unique_ptr<Listener>> New(uint32_t copyRange, uint16_t group, uint32_t flushTimeout, uint32_t qthresh,
                                      Callback callback, const Signal& stop, Counters* counters) {
  std::unique_ptr<Listener> l(new Listener());
  errno = 0;
  l->nf_ = nflog_open();
  if (!l->nf_) return Error::Errno("nflog open", errno ? errno : EPERM);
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
  closeHandle();
}

// The receiving thread blocks in its receive; the stop request alone would
// wait for the next kernel batch. A message from our own wake socket ends
// that receive at once, and the thread ends only when it has read it: what
// the kernel queued before the wake has been counted by then. Exactly one is
// sent: when the socket's buffer is full the message is refused and sent
// again, but then the thread has batches to read and makes room.
void Listener::stopReceiver() {
  if (!receiver_.joinable()) return;
  receiver_.request_stop();
  nlmsghdr wake{};
  wake.nlmsg_len = NLMSG_HDRLEN;
  wake.nlmsg_type = NLMSG_NOOP;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port_;
  while (sendto(wake_fd_, &wake, sizeof wake, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
             static_cast<ssize_t>(sizeof wake) &&
         !receiverDone_.WaitFor(std::chrono::milliseconds(20))) {
  }
  receiver_.join();
}

void Listener::closeHandle() {
  if (gh_) {
    nflog_unbind_group(gh_);
    gh_ = nullptr;
  }
  if (nf_) {
    nflog_close(nf_);
    nf_ = nullptr;
  }
  if (wake_fd_ >= 0) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
}

Error Listener::registerGroup() {
  gh_ = nflog_bind_group(nf_, group_);
  if (!gh_) return Error::Errno(fmt::format("bind group {}", group_), errno);
  // The kernel starts delivering logged packets as soon as the group is
  // bound. Each configuration request below reads the socket until its
  // answer comes and hands the packets it meets on the way to the callback;
  // without one registered that read gives up (with errno untouched), so a
  // daemon restarted under a flood could not start listening.
  if (nflog_callback_register(gh_, &Listener::hook, this) < 0) return Error::Errno("register callback", errno);
  auto configure = [this](const char* what, auto&& request) -> Error {
    errno = 0;
    if (request() >= 0) return {};
    const int e = errno;
    return e != 0 ? Error::Errno(what, e) : Error::New(fmt::format("{}: no answer from the kernel", what));
  };
  if (Error err = configure("set copy mode", [&] { return nflog_set_mode(gh_, NFULNL_COPY_PACKET, copy_range_); }))
    return err;
  if (Error err = configure("set flush timeout", [&] { return nflog_set_timeout(gh_, flush_timeout_); })) return err;
  if (Error err = configure("set queue threshold", [&] { return nflog_set_qthresh(gh_, qthresh_); })) return err;
  if (Error err = configure("set flags", [&] { return nflog_set_flags(gh_, 0); })) return err;
  sockaddr_nl self{};
  socklen_t selfLen = sizeof self;
  if (getsockname(nflog_fd(nf_), reinterpret_cast<sockaddr*>(&self), &selfLen) < 0)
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
    receive(st);
    receiverDone_.Raise();
  });
  return {};
}

Error Listener::Listen() {
  if (!nf_) return Error::New("nflog handle already closed");
  struct Exit {
    Listener* l;
    bool listening = false;
    ~Exit() {
      if (listening) logger::S().Info("nflog listening stopped");
      l->stopReceiver();
      l->closeHandle();
    }
  } exit{this};

  if (Error err = setReceiveBuffer(nflog_fd(nf_))) return err;
  if (Error err = registerGroup()) return Error::Wrap("error while registering nflog", err);
  logger::S().Info("nflog listening");
  exit.listening = true;
  if (Signal::WaitAny({done_, &failed_}) == 1 && !done_->Raised()) return receive_error_;
  return {};
}

void Listener::receive(std::stop_token st) {
  const int fd = nflog_fd(nf_);
  std::unique_ptr<char[]> buf(new char[kRecvBufBytes]);
  for (;;) {
    // One blocking receive per kernel batch, and no other system call.
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, buf.get(), kRecvBufBytes, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n >= 0) {
      // Any local process may send to a netlink port; only what the kernel
      // sends is a logged packet. Our own wake socket ends the reception.
      if (from.nl_pid != 0) {
        if (from.nl_pid == wake_port_) {
          if (st.stop_requested()) return releaseGroup(buf.get());
        } else {
          onError(Error::New(fmt::format(
              "netlink receive: dropped a message from port {}: packets come only from the kernel", from.nl_pid)));
        }
        continue;
      }
      if (n == 0) continue;
      countBatch(buf.get(), static_cast<size_t>(n));
      continue;
    }
    const int e = errno;
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) continue;
    if (e == ENOBUFS) {
      overruns_.fetch_add(1, std::memory_order_relaxed);
      if (counters_) counters_->Overruns.fetch_add(1, std::memory_order_relaxed);
    }
    // The handle is gone: nothing more can arrive on it.
    if (e == EBADF || e == ENOTSOCK) return fail(Error::Errno("netlink receive", e));
    onError(Error::Errno("netlink receive", e));
  }
}

void Listener::countBatch(const char* data, size_t n) {
  // Our own walk of the datagram rather than the library's: it reads the
  // four attributes the routing needs and nothing else, which makes it a
  // fraction of the library's per-message cost under a flood.
  Error err = ForEachLogged({reinterpret_cast<const uint8_t*>(data), n}, group_, cb_.OnPacket);
  endBatch();
  if (err) onError(err);
}

// At stop, after everything queued before the wake has been counted. The
// kernel holds the packets of a batch it has not sent yet (up to the queue
// threshold, for up to the flush timeout); unbinding the group sends them
// before the answer. The library's unbinding reads up to that answer and
// hands packets met on the way to the hook, but stops early at the end of a
// multi-part batch; whatever it leaves (the rest of those packets, the
// answer) is in the socket already, since the kernel handles the request
// while sending it, and is read here. Nothing arrives after that.
void Listener::releaseGroup(char* buf) {
  if (gh_ && nflog_unbind_group(gh_) == 0) gh_ = nullptr;
  const int fd = nflog_fd(nf_);
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, buf, kRecvBufBytes, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (from.nl_pid == 0 && n > 0) countBatch(buf, static_cast<size_t>(n));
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
  // A receive on a handle that is no longer open is not an error of the
  // stream: the receiver stops with it, and the task returns it to its runner,
  // which logs it once.
  if (err.Kind() == ErrorKind::kClosed) return;
  logger::S().Errorf("Error while processing nflog: {}", err);
}

int Listener::hook(::nflog_g_handle*, ::nfgenmsg*, ::nflog_data* nfd, void* self) {
  auto* l = static_cast<Listener*>(self);
  char* payload = nullptr;
  int len = nflog_get_payload(nfd, &payload);
  if (len < 0 || !payload) return 0;
  Attribute a;
  if (const char* prefix = nflog_get_prefix(nfd)) a.Prefix = prefix;
  a.Payload = {reinterpret_cast<const uint8_t*>(payload), static_cast<size_t>(len)};
  if (nflog_get_uid(nfd, &a.UID) < 0) a.UID = 0;
  if (nflog_get_gid(nfd, &a.GID) < 0) a.GID = 0;
  // The hook serves only the library's own reads (while configuration and
  // unbinding requests wait for their answers), outside the receive loop:
  // each packet is a batch of its own, so no rule stays locked by a thread
  // that is about to leave.
  l->cb_.OnPacket(a);
  l->endBatch();
  // Go on with the rest of the datagram: the library takes 0 for "stop",
  // and would pass over the packets after this one.
  return NFNL_CB_CONTINUE;
}

Error RunFirewallLogTask(uint16_t group, const PacketConsumers& packets, const PacketConsumers& outgoing,
                         const Signal& stop, Counters& counters) {
  auto listener = New(100, group, 100, 100, PacketCallback(packets, outgoing, &counters), stop, &counters);
  if (!listener.ok()) return Error::Wrap("failed to create NFLOG listener", listener.error());
  if (Error err = (*listener)->Listen()) return Error::Wrap("failed to start NFLOG listener", err);
  return {};
}

Error RunFirewallLogTask(uint16_t group, const PacketConsumers& packets, const PacketConsumers& outgoing,
                         const Signal& stop) {
  return RunFirewallLogTask(group, packets, outgoing, stop, ProcessCounters());
}

}  // namespace evr::nflog
