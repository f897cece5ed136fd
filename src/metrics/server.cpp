#include "metrics/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/fault.h"
#include "logger/logger.h"
#include "metrics/text.h"

namespace evr::metrics {

namespace {

using Clock_ = std::chrono::steady_clock;

std::string SockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a.sin_port));
}

// The addresses to try, in order: for every local address the IPv6 wildcard
// (which takes IPv4 too) and then the IPv4 one; otherwise what the host part
// resolves to.
Result<std::vector<sockaddr_storage>> Candidates(const ListenAddress& a) {
  std::vector<sockaddr_storage> out;
  if (a.host.empty()) {
    sockaddr_storage s6{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(s6);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    in6.sin6_port = htons(a.port);
    out.push_back(s6);
    sockaddr_storage s4{};
    auto& in4 = reinterpret_cast<sockaddr_in&>(s4);
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(INADDR_ANY);
    in4.sin_port = htons(a.port);
    out.push_back(s4);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(a.port);
  if (int rc = getaddrinfo(a.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Error::New(fmt::format("lookup {}: {}", a.host, gai_strerror(rc)));
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, ai->ai_addr, ai->ai_addrlen);
    out.push_back(s);
  }
  freeaddrinfo(res);
  if (out.empty()) return Error::New(fmt::format("lookup {}: no address", a.host));
  return out;
}

Result<int> Bind(const sockaddr_storage& ss) {
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::Errno("socket", errno);
  int one = 1, zero = 0;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr)) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  const socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    Error err = Error::Errno("bind", errno);
    ::close(fd);
    return err;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    Error err = Error::Errno("listen", errno);
    ::close(fd);
    return err;
  }
  return fd;
}

// The longest request header read; a longer one is answered with 431.
constexpr size_t kMaxRequestHeader = 8192;

constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kNotAllowed = "only GET and HEAD are served\n";
constexpr std::string_view kTooLarge = "request header too large\n";
constexpr std::string_view kBadRequest = "malformed request line\n";
constexpr std::string_view kBadVersion = "only HTTP/1.x is served\n";

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Error::New(fmt::format("address {}: {}", text, why));
  };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  if (port.empty() || port.size() > 5) return bad("invalid port");
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad("invalid port");
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return bad("invalid port");
  return ListenAddress{std::string(host), static_cast<uint16_t>(p)};
}

Result<std::unique_ptr<Server>> Listen(std::string_view address, RenderFunc render, ServerOptions opts) {
  auto parsed = ParseListenAddress(address);
  if (!parsed.ok()) return Error::Wrap(fmt::format("listen tcp {}", address), parsed.error());
  auto candidates = Candidates(*parsed);
  if (!candidates.ok()) return Error::Wrap(fmt::format("listen tcp {}", address), candidates.error());
  Error first;
  int fd = -1;
  for (const sockaddr_storage& ss : *candidates) {
    auto bound = Bind(ss);
    if (bound.ok()) {
      fd = *bound;
      break;
    }
    if (!first) first = bound.error();
  }
  if (fd < 0) return Error::Wrap(fmt::format("listen tcp {}", address), first);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error err = Error::Errno("eventfd", errno);
    ::close(fd);
    return err;
  }
  opts.max_connections = std::max<size_t>(opts.max_connections, 1);
  // The server owns both descriptors from here on.
  std::unique_ptr<Server> server(new Server(fd, wake, SockaddrText(local), std::move(render), opts));
  try {
    server->Start();
  } catch (const std::system_error& e) {
    return Error::Wrap(fmt::format("listen tcp {}", address), Error::Errno("start server thread", e.code().value()));
  }
  return server;
}

Server::Server(int listen_fd, int wake_fd, std::string address, RenderFunc render, ServerOptions opts)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), address_(std::move(address)), render_(std::move(render)), opts_(opts) {
  page_.reserve(16 * 1024);
  conns_.resize(opts_.max_connections);
}

void Server::Start() {
  // A fault on the server's thread (in the page's rendering, say) goes to the
  // process's fault handler like a fault in any task.
  thread_ = std::thread([this] { RunGuarded([this] { Run(); }); });
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  for (Conn& c : conns_) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void Server::Run() {
  // pollfd 0 is the wake-up event, 1 the listener, then one per held
  // connection; slot[i] names the connection of pollfd i.
  std::vector<pollfd> fds;
  std::vector<Conn*> slot;
  fds.reserve(conns_.size() + 2);
  slot.reserve(conns_.size() + 2);
  TimePoint accept_paused_until{};
  for (;;) {
    TimePoint now = Clock_::now();
    fds.clear();
    slot.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    slot.push_back(nullptr);
    TimePoint wake_at = TimePoint::max();
    for (Conn& c : conns_) {
      if (c.fd < 0) continue;
      if (now >= c.deadline) {
        if (c.state == State::kLingering) {
          LingerExpired(c, now);
          if (c.fd < 0) continue;
        } else {
          Drop(c);  // too slow with its request or with taking the answer
          continue;
        }
      }
      wake_at = std::min(wake_at, c.deadline);
      fds.push_back({c.fd, static_cast<short>(c.state == State::kAnswering ? POLLOUT : POLLIN), 0});
      slot.push_back(&c);
    }
    // The listener is watched while a connection can be taken: a free place
    // (or one to make), and not paused after running out of descriptors.
    bool accepting = now >= accept_paused_until;
    if (!accepting) wake_at = std::min(wake_at, accept_paused_until);
    if (accepting && held_ == conns_.size()) {
      TimePoint ready_at;
      if (ToEvict(now, &ready_at) == nullptr) {
        accepting = false;
        wake_at = std::min(wake_at, ready_at);
      }
    }
    fds.insert(fds.begin() + 1, {accepting ? listen_fd_ : -1, POLLIN, 0});
    slot.insert(slot.begin() + 1, nullptr);
    int timeout = -1;
    if (wake_at != TimePoint::max()) {
      // Rounded up, so that the deadline has passed when poll returns.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger::S().Errorf("metrics endpoint stopped serving: {}", Error::Errno("poll", errno));
      return;
    }
    if (fds[0].revents != 0) return;
    if (n == 0) continue;
    now = Clock_::now();
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Conn& c = *slot[i];
      if (c.fd < 0) continue;
      switch (c.state) {
        case State::kReading:
          Read(c, now);
          break;
        case State::kAnswering:
          Write(c, now);
          break;
        case State::kLingering:
          Discard(c);
          break;
      }
    }
    if (fds[1].revents != 0) {
      if (!Accept(now)) {
        // Out of descriptors or memory with no connection to close: the
        // waiting connection keeps the listener readable, so give the host a
        // moment instead of spinning, and serve the connections already held
        // meanwhile.
        accept_paused_until = now + std::chrono::milliseconds(100);
      }
    }
  }
}

namespace {

constexpr auto kAcceptLogEvery = std::chrono::minutes(1);

// A connection closed to make room is told why.
constexpr std::string_view kEvictedAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 32\r\n"
    "Retry-After: 1\r\nConnection: close\r\n\r\ntoo many connections, try again\n";
static_assert(kEvictedAnswer.size() - kEvictedAnswer.find("\r\n\r\n") - 4 == 32);

// Reads what the socket holds without waiting, and forgets it: a close with
// unread input would reset the connection. At most 64 KiB a call, so a
// client that sends without end cannot keep the thread here.
// Returns 0 at the client's end, -1 on an error, else 1.
int DrainInput(int fd) {
  char buf[4096];
  for (int i = 0; i < 16;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) {
      ++i;
      continue;
    }
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
  }
  return 1;
}

}  // namespace

bool Server::Accept(TimePoint now) {
  // Takes what is waiting, a bounded number per turn so held connections
  // are not starved by a flood of new ones.
  bool made_room_for_fd = false;
  for (size_t i = 0; i < conns_.size(); ++i) {
    if (held_ == conns_.size()) {
      // Room is made only for a connection that is there: the first one poll
      // reported, a later one when the listener is still readable.
      pollfd pending{listen_fd_, POLLIN, 0};
      if (i > 0 && ::poll(&pending, 1, 0) <= 0) return true;
      TimePoint ready_at;
      Conn* victim = ToEvict(now, &ready_at);
      if (victim == nullptr) return true;  // the rest wait in the listen queue
      Evict(*victim);
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        AcceptFailed(err, now);
        // Out of descriptors: close a connection that may go, as when every
        // place is taken, and try once more.
        TimePoint ready_at;
        Conn* victim = made_room_for_fd ? nullptr : ToEvict(now, &ready_at);
        if (victim == nullptr) return false;
        Evict(*victim);
        made_room_for_fd = true;
        continue;
      }
      return true;  // nothing more waiting, the client went away, or a signal came
    }
    made_room_for_fd = false;
    Conn* c = nullptr;
    for (Conn& s : conns_) {
      if (s.fd < 0) {
        c = &s;
        break;
      }
    }
    c->fd = fd;
    c->seq = next_seq_++;
    c->accepted = now;
    c->deadline = now + opts_.read_timeout;
    c->state = State::kReading;
    ++held_;
  }
  return true;
}

void Server::AcceptFailed(int err, TimePoint now) {
  accept_failures_.fetch_add(1, std::memory_order_relaxed);
  // A flood keeps this failing as long as it lasts: one line a minute says so.
  if (now < next_accept_log_) {
    ++accept_failures_unlogged_;
    return;
  }
  next_accept_log_ = now + kAcceptLogEvery;
  if (accept_failures_unlogged_ == 0) {
    logger::S().Errorf("metrics endpoint, failed to accept connection: {}", Error::Errno("accept", err));
  } else {
    logger::S().Errorf("metrics endpoint, failed to accept connection: {} ({} more since the last report)",
                       Error::Errno("accept", err), accept_failures_unlogged_);
  }
  accept_failures_unlogged_ = 0;
}

Server::Conn* Server::ToEvict(TimePoint now, TimePoint* ready_at) {
  // First a connection whose answer is all with the kernel (closing it costs
  // its client nothing), then the one that has waited longest for its
  // request, once it has waited longer than a request takes to come.
  Conn* lingering = nullptr;
  Conn* waiting = nullptr;
  for (Conn& c : conns_) {
    if (c.fd < 0) continue;
    if (c.state == State::kLingering && (lingering == nullptr || c.seq < lingering->seq)) lingering = &c;
    if (c.state == State::kReading && (waiting == nullptr || c.seq < waiting->seq)) waiting = &c;
  }
  *ready_at = TimePoint::max();
  if (lingering != nullptr) return lingering;
  if (waiting == nullptr) return nullptr;
  const TimePoint eligible = waiting->accepted + opts_.evict_after;
  if (now >= eligible) return waiting;
  *ready_at = eligible;
  return nullptr;
}

void Server::Evict(Conn& c) {
  if (c.state == State::kReading) {
    evicted_.fetch_add(1, std::memory_order_relaxed);  // counted before its client can see the close
    // What it sent so far is read first, so that the close ends the
    // connection in order and the client can read why.
    if (DrainInput(c.fd) > 0) {
      (void)!::send(c.fd, kEvictedAnswer.data(), kEvictedAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(c.fd, SHUT_WR);
    }
  } else {
    (void)DrainInput(c.fd);
  }
  Drop(c);
}

void Server::Drop(Conn& c) {
  ::close(c.fd);
  c.fd = -1;
  c.state = State::kReading;
  --held_;
  // A slow client may have grown these; keep what a scrape needs.
  c.in.clear();
  c.out.clear();
  c.out_at = 0;
  if (c.in.capacity() > 1024) std::string().swap(c.in);
  if (c.out.capacity() > 1024) std::string().swap(c.out);
}

void Server::Read(Conn& c, TimePoint now) {
  // Most requests come whole in one read: those are parsed in place and
  // cost no allocation; the bytes of a request in pieces are kept in c.in.
  char buf[kMaxRequestHeader];
  const size_t room = kMaxRequestHeader - c.in.size();
  ssize_t r = ::recv(c.fd, buf, room, 0);
  if (r < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    Drop(c);
    return;
  }
  if (r == 0) {
    Drop(c);  // closed before its request was complete
    return;
  }
  std::string_view got(buf, static_cast<size_t>(r));
  if (!c.in.empty()) {
    c.in.append(got);
    got = c.in;
  }
  // Empty lines before the request line are passed over (a client may send
  // one after an earlier request's body); they do not end the header.
  const size_t start = std::min(got.find_first_not_of("\r\n"), got.size());
  const std::string_view rest = got.substr(start);
  size_t end = rest.find("\r\n\r\n");
  if (end == std::string_view::npos) end = rest.find("\n\n");
  if (end != std::string_view::npos) {
    Respond(c, rest.substr(0, end), true, now);
    return;
  }
  if (got.size() >= kMaxRequestHeader) {
    Respond(c, {}, false, now);
    return;
  }
  if (c.in.empty()) c.in.assign(got);
}

void Server::Respond(Conn& c, std::string_view head, bool complete, TimePoint now) {
  const metrics::Answer a = Route(head, complete);
  std::string_view body = a.body, type = "text/plain; charset=utf-8";
  if (a.page) {
    page_.clear();
    render_(page_);
    body = page_;
    type = kContentType;
    scrapes_.fetch_add(1, std::memory_order_relaxed);
  }
  char hdr[256];
  auto f = fmt::format_to_n(hdr, sizeof hdr,
                            "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                            a.status, type, body.size(), a.extra);
  const std::string_view head_out(hdr, std::min(f.size, sizeof hdr));
  if (!a.with_body) body = {};  // HEAD: the length of what GET would send, no body
  c.answer_deadline = now + opts_.write_timeout;
  // The answer usually fits into the socket's buffer at once; only what it
  // did not take is copied, to be sent as the client reads.
  iovec iov[2] = {{const_cast<char*>(head_out.data()), head_out.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ssize_t n;
  do {
    n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN) {
    Drop(c);
    return;
  }
  size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
  if (sent == head_out.size() + body.size()) {
    Linger(c, now);
    return;
  }
  c.in.clear();
  c.out.clear();
  if (sent < head_out.size()) {
    c.out.append(head_out.substr(sent));
    c.out.append(body);
  } else {
    c.out.append(body.substr(sent - head_out.size()));
  }
  c.out_at = 0;
  c.state = State::kAnswering;
  c.deadline = c.answer_deadline;
}

void Server::Write(Conn& c, TimePoint now) {
  std::string_view rest = std::string_view(c.out).substr(c.out_at);
  ssize_t n = ::send(c.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    Drop(c);
    return;
  }
  c.out_at += static_cast<size_t>(n);
  if (c.out_at == c.out.size()) Linger(c, now);
}

void Server::Linger(Conn& c, TimePoint now) {
  // The answer is all with the kernel. Closing now while the client's
  // further input sits unread would reset the connection, and a reset
  // throws away what the kernel has not yet sent: so the server ends only
  // its sending side and reads on until the client ends its own.
  ::shutdown(c.fd, SHUT_WR);
  c.in.clear();
  c.out.clear();
  c.out_at = 0;
  c.state = State::kLingering;
  c.deadline = std::min(now + opts_.linger, c.answer_deadline);
  Discard(c);
}

void Server::Discard(Conn& c) {
  if (DrainInput(c.fd) <= 0) Drop(c);  // the client's end (or an error): done
}

void Server::LingerExpired(Conn& c, TimePoint now) {
  // Bytes of the answer the client has not acknowledged yet (SIOCOUTQ): a
  // close with unread input would lose them, so wait on while the answer's
  // deadline allows. Otherwise close, reading first what came meanwhile.
  int unacked = 0;
  if (now < c.answer_deadline && ::ioctl(c.fd, SIOCOUTQ, &unacked) == 0 && unacked > 0) {
    c.deadline = std::min(now + opts_.linger, c.answer_deadline);
    return;
  }
  (void)DrainInput(c.fd);
  Drop(c);
}

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Answer Route(std::string_view head, bool complete) {
  if (!complete) return {false, "431 Request Header Fields Too Large", kTooLarge, true, ""};
  head.remove_prefix(std::min(head.find_first_not_of("\r\n"), head.size()));
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return {false, "400 Bad Request", kBadRequest, true, ""};
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  // HTTP-version = "HTTP/" DIGIT "." DIGIT; a later minor version of 1 is
  // served as 1.1.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !IsDigit(version[5]) || version[6] != '.' ||
      !IsDigit(version[7]) || method.empty() || target.empty()) {
    return {false, "400 Bad Request", kBadRequest, true, ""};
  }
  if (version[5] != '1') return {false, "505 HTTP Version Not Supported", kBadVersion, true, ""};
  // Absolute form ("http://host:port/metrics", as a proxy-minded client
  // sends it): the path is what follows the authority ("/" when nothing).
  if (target.front() != '/') {
    const size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos ||
        !(IEquals(target.substr(0, scheme_end), "http") || IEquals(target.substr(0, scheme_end), "https"))) {
      return {false, "400 Bad Request", kBadRequest, true, ""};
    }
    const std::string_view after = target.substr(scheme_end + 3);
    const size_t path = after.find_first_of("/?");
    target = path == std::string_view::npos ? std::string_view("/") : after.substr(path);
    if (target.front() == '?') target = "/";
  }
  target = target.substr(0, target.find('?'));
  const bool get = method == "GET";
  if (!get && method != "HEAD") return {false, "405 Method Not Allowed", kNotAllowed, true, "Allow: GET, HEAD\r\n"};
  if (target != "/metrics") return {false, "404 Not Found", kNotFound, get, ""};
  return {true, "200 OK", {}, get, ""};
}

}  // namespace evr::metrics
