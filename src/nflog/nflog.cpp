#include "nflog/nflog.h"

#include <arpa/inet.h>
#include <libnetfilter_log/linux_nfnetlink_log.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/fault.h"
#include "logger/logger.h"

namespace evr::nflog {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// One netlink datagram carries a batch of log messages; the kernel keeps each
// batch well below this.
constexpr size_t kRecvBufBytes = 256 * 1024;
// A request without an answer goes out again this often.
constexpr auto kResendEvery = 100ms;
// A request still without an answer after this is worth a warning.
constexpr auto kAnswerLate = 5s;
// A bind refused because another socket holds the group is tried again this
// often, for this long: a socket the service manager is letting go of (its
// removal from the store is not waited for) releases the group meanwhile.
constexpr auto kBindRetryEvery = 20ms;
constexpr auto kBindRetryFor = 2s;
// At most one log line a second about packets the kernel dropped.
constexpr auto kLostLogEvery = 1s;
// The longest a read of what the socket holds goes on while more keeps
// coming (the rest waits in the socket).
constexpr auto kDrainFor = 2000ms;
constexpr uint16_t kConfigMsgType = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
// The socket's mark lives as long as the socket, across processes, and
// netlink makes no other use of it: it tells the next process where the
// group's sequence numbers stand. A stop leaves the number of the next
// packet in it; while a process reads the socket it holds kMarkReading, so
// a process that finds that value knows its predecessor died reading, and
// that where that one's reading ended is unknown.
constexpr uint32_t kMarkReading = 0xffffffff;

Error setReceiveBuffer(int fd, int size) {
  // The forcing option (needs CAP_NET_ADMIN) is not capped by rmem_max.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) return {};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) return {};
  return Error::Errno("setsockopt SO_RCVBUF", errno);
}

// The receive buffer, and no error mark on overruns: an overrun marks the
// socket with an error (ENOBUFS), and a socket in error is dropped by a
// service manager that holds it. Overruns are counted from the gaps in the
// packets' sequence numbers instead.
Error prepareSocket(int fd, int receiveBuffer) {
  if (Error err = setReceiveBuffer(fd, receiveBuffer)) return err;
  int on = 1;
  if (setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on) != 0)
    return Error::Errno("setsockopt NETLINK_NO_ENOBUFS", errno);
  return {};
}

int receiveBufferSetting() {
  const char* v = std::getenv(kReceiveBufferEnv);
  if (v == nullptr || *v == '\0') return kReceiveBufferBytes;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (errno != 0 || *end != '\0' || n <= 0 || n > INT32_MAX / 2) {
    logger::S().Errorf("{}={:?} is not a size in bytes: using {}", kReceiveBufferEnv, v, kReceiveBufferBytes);
    return kReceiveBufferBytes;
  }
  return static_cast<int>(n);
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

uint32_t getMark(int fd) {
  uint32_t mark = 0;
  socklen_t len = sizeof mark;
  if (getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len) != 0) return kMarkReading;
  return mark;
}

void setMark(int fd, uint32_t mark) { (void)setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark); }

// One NFLOG instance of this network namespace: a group bound to a socket.
struct Instance {
  uint16_t group = 0;
  uint32_t queued = 0;  // packets in the kernel's pending batch
};

// The groups the socket of a netlink port holds, from the kernel's table of
// NFLOG instances; nullopt when the table cannot be read.
std::optional<std::vector<Instance>> instancesOf(uint32_t port) {
  std::FILE* f = std::fopen("/proc/thread-self/net/netfilter/nfnetlink_log", "re");
  if (f == nullptr) return std::nullopt;
  std::vector<Instance> held;
  unsigned group = 0, peer = 0, qlen = 0, mode = 0, range = 0, timeout = 0, use = 0;
  while (std::fscanf(f, "%u %u %u %u %u %u %u", &group, &peer, &qlen, &mode, &range, &timeout, &use) == 7) {
    if (peer == port) held.push_back({static_cast<uint16_t>(group), qlen});
  }
  std::fclose(f);
  return held;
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
  l->receive_buffer_ = receiveBufferSetting();
  // Request numbers run on from the clock (milliseconds): an answer that an
  // earlier process left in a kept socket never carries one of ours.
  l->seq_ = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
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

bool Listener::deliver(const uint8_t* data, size_t n, uint32_t firstSeq, uint32_t lastSeq, int* answer, int group) {
  bool answered = false;
  // The answer travels in a datagram of its own; packets in the others.
  for (size_t off = 0; n - off >= NLMSG_HDRLEN;) {
    nlmsghdr h;
    std::memcpy(&h, data + off, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > n - off) break;
    if (h.nlmsg_type == NLMSG_ERROR && h.nlmsg_seq - firstSeq <= lastSeq - firstSeq &&
        h.nlmsg_len >= NLMSG_HDRLEN + sizeof(int)) {
      int code;
      std::memcpy(&code, data + off + NLMSG_HDRLEN, sizeof code);
      *answer = code;
      answered = true;
    }
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  if (group < 0) group = FirstLoggedGroup({data, n});
  if (group < 0) return answered;
  const uint16_t g = group_;
  group_ = static_cast<uint16_t>(group);
  Error err = countDatagram(n, &gaps_, [this](const Attribute& a) {
    ++delivered_outside_loop_;
    cb_.OnPacket(a);
  });
  group_ = g;
  if (err) onError(err);
  return answered;
}

Error Listener::request(bool withCommand, uint8_t command, bool withSettings, uint16_t group, Wait wait) {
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
    // Numbered packets: a number that never comes is a packet the kernel
    // dropped, which is how overruns are counted.
    const uint16_t flags = htons(NFULNL_CFG_F_SEQ);
    putAttr(m, NFULA_CFG_FLAGS, &flags, sizeof flags);
  }
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(m.size());
  h.nlmsg_type = kConfigMsgType;
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nfgenmsg g{};
  g.nfgen_family = AF_UNSPEC;
  g.version = NFNETLINK_V0;
  g.res_id = htons(group);
  std::memcpy(m.data() + NLMSG_HDRLEN, &g, sizeof g);
  const auto send = [&] {
    h.nlmsg_seq = ++seq_;
    std::memcpy(m.data(), &h, sizeof h);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(fd_.get(), m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0
               ? Error::Errno("netlink send", errno)
               : Error();
  };
  const uint32_t first = seq_ + 1;
  if (Error err = send()) return err;

  // The group may be bound already (or just now, by this very request), and
  // the kernel then delivers logged packets ahead of the answer: they are
  // counted as they come. An answer that does not come was dropped (the
  // buffer was full as it came): it proves nothing, and the request goes
  // out again.
  uint8_t* buf = recvBuffer();
  const auto start = SteadyClock::now();
  auto resend = start + kResendEvery;
  bool warned = false;
  for (;;) {
    const auto now = SteadyClock::now();
    // A stop raised before the first answer had time to come ends nothing.
    if (now - start >= 1s && (wait == Wait::kBriefly || done_->Raised()))
      return Error::New("no answer from the kernel", ErrorKind::kTimeout);
    if (now >= resend) {
      if (!warned && now - start >= kAnswerLate) {
        warned = true;
        logger::S().Warnf("nflog: no answer from the kernel for group {} after {}s: asking again", group,
                          std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
      }
      if (Error err = send()) return err;
      resend = now + kResendEvery;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(resend - now).count()));
    if (ready < 0 && errno != EINTR) return Error::Errno("netlink poll", errno);
    if (ready <= 0) continue;
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd_.get(), buf, kRecvBufBytes, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) continue;
      return Error::Errno("netlink receive", errno);
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers, and only it logs packets
    int answer = 0;
    if (deliver(buf, static_cast<size_t>(n), first, seq_, &answer, group)) {
      last_answer_ = answer;
      if (answer == 0) return {};
      return Error::Errno("netlink answer", -answer);
    }
  }
}

void Listener::drainAvailable(int group, std::chrono::milliseconds limit) {
  uint8_t* buf = recvBuffer();
  const auto until = SteadyClock::now() + limit;
  for (size_t reads = 0;; ++reads) {
    // More may keep coming under a flood: what comes after the limit waits.
    if (reads % 64 == 63 && SteadyClock::now() >= until) return;
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd_.get(), buf, kRecvBufBytes, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // empty (EAGAIN), or nothing more to read
    }
    if (from.nl_pid != 0) continue;
    int answer = 0;
    (void)deliver(buf, static_cast<size_t>(n), 0, 0, &answer, group);
  }
}

void Listener::readFor(int group, std::chrono::milliseconds wait) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) > 0) drainAvailable(group, wait);
}

// A stop leaves a kept socket bound, and the kernel's pending batch (packets
// logged before the stop that wait for the queue threshold or the flush
// timeout) would reach the socket only after this process is gone, maybe
// for good: it is waited for here. The kernel's instance table says how many
// packets the batch holds; that number falls only when a batch goes out, so
// once it is zero or lower than at the last look, everything logged before
// the first look is in the socket. Without the table, the flush timeout is
// waited out.
void Listener::awaitPendingBatch() {
  const auto limit = SteadyClock::now() + std::chrono::milliseconds(10 * flush_timeout_) + 100ms;
  std::optional<uint32_t> before;
  for (;;) {
    if (auto held = instancesOf(port_)) {
      const auto it =
          std::find_if(held->begin(), held->end(), [this](const Instance& i) { return i.group == group_; });
      if (it == held->end() || it->queued == 0 || (before && it->queued < *before)) return;
      before = it->queued;
    }
    if (SteadyClock::now() >= limit) return;
    readFor(group_, 5ms);
  }
}

void Listener::releaseGroup(uint16_t group) {
  const uint64_t before = delivered_outside_loop_;
  // Unbinding sends the kernel's pending batch for the group ahead of the
  // answer; the packets queued before it are read on the way.
  drainAvailable(group, kDrainFor);
  if (Error err = request(true, NFULNL_CFG_CMD_UNBIND, false, group, Wait::kBriefly))
    onError(Error::Wrap(fmt::format("unbind group {}", group), err));
  drainAvailable(group, kDrainFor);
  reportLost();
  logger::S().Warnf("nflog: the stored socket held group {}, not {}: counted the {} packets waiting for it, then "
                    "let it go",
                    group, group_, delivered_outside_loop_ - before);
  // The next group's numbers start afresh.
  gaps_ = SeqGaps{};
}

Error Listener::takeOver() {
  // Where the numbers stand: a stop left the next number in the mark; a
  // process that died reading left kMarkReading, and then the numbers start
  // from the first packet read here.
  if (const uint32_t mark = getMark(fd_.get()); mark != kMarkReading) {
    gaps_ = SeqGaps{mark, true, 0};
  } else {
    logger::S().Infof("nflog: the process that kept the socket of group {} ended without a stop", group_);
  }
  setMark(fd_.get(), kMarkReading);

  const auto held = instancesOf(port_);
  bool holds = false;
  if (held) {
    for (const Instance& i : *held) {
      if (i.group == group_) {
        holds = true;
      } else {
        releaseGroup(i.group);
      }
    }
    if (!holds) {
      // Bound afresh by the caller; anything still queued is counted first.
      drainAvailable(-1, kDrainFor);
      reportLost();
      gaps_ = SeqGaps{};
      return {};
    }
  }
  // Read what waits before asking: the answer needs room in the buffer.
  drainAvailable(held ? group_ : -1, kDrainFor);
  // Configuring the group without binding it succeeds only when this very
  // socket holds it. Only an answer decides.
  Error err = request(false, 0, true, group_, Wait::kUntilStop);
  if (err.Kind() == ErrorKind::kTimeout) return err;  // the stop came first
  if (err) {
    logger::S().Warnf("nflog: the stored socket does not hold group {} ({}): binding it there", group_,
                      err.Message());
    gaps_ = SeqGaps{};
    return {};
  }
  resumed_ = true;
  if (counters_) counters_->Resumed.fetch_add(1, std::memory_order_relaxed);
  // The answer queued behind everything the kernel had logged into the
  // socket meanwhile: those packets have been counted on the way to it.
  logger::S().Infof(
      "nflog: took over the stored socket of group {}: {} packets were waiting in it ({} messages dropped by "
      "the kernel so far)",
      group_, delivered_outside_loop_, socketDrops(fd_.get()));
  return {};
}

Error Listener::bindGroup() {
  const auto until = SteadyClock::now() + kBindRetryFor;
  for (;;) {
    Error err = request(true, NFULNL_CFG_CMD_BIND, false, group_, Wait::kUntilStop);
    // Another socket holds the group (EPERM), or this one does (EBUSY).
    if (!err || (last_answer_ != -EBUSY && last_answer_ != -EPERM)) return err;
    // Our own bind whose first answer was dropped answers the next one so
    // too: then the table (or a configuration request) shows the group ours.
    if (auto held = instancesOf(port_)) {
      for (const Instance& i : *held)
        if (i.group == group_) return {};
    } else if (!request(false, 0, false, group_, Wait::kBriefly)) {
      return {};
    }
    if (SteadyClock::now() >= until) return err;
    if (done_->WaitFor(kBindRetryEvery)) return err;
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
  sockaddr_nl self{};
  socklen_t selfLen = sizeof self;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&self), &selfLen) < 0)
    return Error::Errno("netlink getsockname", errno);
  port_ = self.nl_pid;
  if (taken_) {
    if (Error err = takeOver()) return named("configure group", err);
  } else {
    setMark(fd_.get(), kMarkReading);
  }
  if (!resumed_) {
    if (Error err = bindGroup()) return named("bind group", err);
    // A new instance numbers its packets from 0.
    gaps_ = SeqGaps{0, true, 0};
    if (Error err = request(false, 0, true, group_, Wait::kUntilStop)) return named("configure group", err);
  }
  kept_ = store_->Keep(kStoreName, fd_.get());
  return startReceiver();
}

Error Listener::startReceiver() {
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

  countPending();
  if (Error err = prepareSocket(fd_.get(), receive_buffer_)) return err;
  if (Error err = registerGroup()) return Error::Wrap("error while registering nflog", err);
  logger::S().Info("nflog listening");
  exit.listening = true;
  if (on_listening_) on_listening_();
  if (Signal::WaitAny({done_, &failed_}) == 1 && !done_->Raised()) return receive_error_;
  return {};
}

// Reading ends here for this process. Everything the kernel logged before
// now is counted before the socket is closed: a socket that is not kept is
// unbound first, which sends the kernel's pending batch, and nothing is left
// behind; a kept one stays bound, its pending batch is waited for, and what
// arrives later waits in it for the next process, which learns from the
// mark where the numbers stand.
void Listener::drain() {
  if (!fd_ || failed_.Raised()) return;
  // Kept but not past this process's end (a stop for good without a
  // manager): released like a socket that is not kept.
  if (!kept_ || !store_->KeepsPastExit()) {
    if (Error err = request(true, NFULNL_CFG_CMD_UNBIND, false, group_, Wait::kBriefly))
      onError(Error::Wrap("unbind group", err));
  } else {
    awaitPendingBatch();
  }
  drainAvailable(group_, kDrainFor);
  reportLost();
  if (kept_) setMark(fd_.get(), gaps_.known ? gaps_.next : kMarkReading);
}

void Listener::reportLost() {
  const uint64_t lost = gaps_.lost - lost_reported_;
  if (lost == 0) return;
  lost_reported_ = gaps_.lost;
  overruns_.fetch_add(lost, std::memory_order_relaxed);
  if (counters_) counters_->Overruns.fetch_add(lost, std::memory_order_relaxed);
  const auto now = SteadyClock::now();
  if (now - lost_logged_ >= kLostLogEvery) {
    lost_logged_ = now;
    onError(Error::Errno("netlink receive", ENOBUFS));
  }
}

void Listener::receive(std::stop_token st) {
  const int fd = fd_.get();
  uint8_t* buf = recvBuffer();
  while (!st.stop_requested()) {
    // One blocking receive per kernel batch.
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, buf, kRecvBufBytes, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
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
      // five attributes the routing and the loss count need and nothing
      // else, which makes it a fraction of the library's per-message cost
      // under a flood.
      Error err = countDatagram(static_cast<size_t>(n), &gaps_, cb_.OnPacket);
      if (err) onError(err);
      if (gaps_.lost != lost_reported_) reportLost();
      continue;
    }
    const int e = errno;
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) continue;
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

uint8_t* Listener::recvBuffer() {
  if (journal_ == nullptr && own_buf_ == nullptr) {
    BatchJournal* j = ProcessBatchJournal();
    if (j != nullptr && j->Capacity() >= kRecvBufBytes) {
      journal_ = j;
    } else {
      own_buf_.reset(new uint8_t[kRecvBufBytes]);
    }
  }
  return journal_ != nullptr ? journal_->Buffer() : own_buf_.get();
}

Error Listener::countDatagram(size_t n, SeqGaps* gaps, const std::function<void(const Attribute&)>& fn) {
  if (journal_ != nullptr) journal_->Begin(n);
  Error err = ForEachLogged({recvBuffer(), n}, group_, fn, gaps);
  endBatch();
  if (journal_ != nullptr) journal_->End();
  return err;
}

// The process before was killed in the middle of a datagram: its packets
// that were not counted yet are counted now, before anything new is read
// into the buffer. Its sequence numbers are behind us: no gap is looked for.
void Listener::countPending() {
  (void)recvBuffer();
  if (journal_ == nullptr) return;
  const std::span<const uint8_t> pending = journal_->Pending();
  if (pending.empty()) return;
  logger::S().Infof("nflog: counting the rest of the kernel batch the process before was counting ({} bytes)",
                    pending.size());
  Error err = ForEachLogged(pending, group_, cb_.OnPacket, nullptr);
  endBatch();
  journal_->End();
  if (err) onError(err);
}

void Listener::onError(const Error& err) {
  // A receive on a socket that is no longer open is not an error of the
  // stream: the receiver stops with it, and the task returns it to its runner,
  // which logs it once.
  if (err.Kind() == ErrorKind::kClosed) return;
  logger::S().Errorf("Error while processing nflog: {}", err);
}

Error RunFirewallLogTask(uint16_t group, const PacketConsumers& packets, const PacketConsumers& outgoing,
                         const Signal& stop, Counters& counters, SocketStore& store, std::function<void()> listening) {
  auto listener =
      New(100, group, 100, 100, PacketCallback(packets, outgoing, &counters), stop, &counters, store);
  if (!listener.ok()) return Error::Wrap("failed to create NFLOG listener", listener.error());
  (*listener)->OnListening(std::move(listening));
  if (Error err = (*listener)->Listen()) return Error::Wrap("failed to start NFLOG listener", err);
  return {};
}

Error RunFirewallLogTask(uint16_t group, const PacketConsumers& packets, const PacketConsumers& outgoing,
                         const Signal& stop, SocketStore& store, std::function<void()> listening) {
  return RunFirewallLogTask(group, packets, outgoing, stop, ProcessCounters(), store, std::move(listening));
}

}  // namespace evr::nflog
