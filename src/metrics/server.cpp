#include "metrics/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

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
  if (::listen(fd, 64) != 0) {
    Error err = Error::Errno("listen", errno);
    ::close(fd);
    return err;
  }
  return fd;
}

constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kNotAllowed = "only GET and HEAD are served\n";
constexpr std::string_view kTooLarge = "request header too large\n";
constexpr std::string_view kBadRequest = "malformed request line\n";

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
  return std::unique_ptr<Server>(new Server(fd, wake, SockaddrText(local), std::move(render), opts));
}

Server::Server(int listen_fd, int wake_fd, std::string address, RenderFunc render, ServerOptions opts)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), address_(std::move(address)), render_(std::move(render)), opts_(opts) {
  page_.reserve(16 * 1024);
  thread_ = std::thread([this] { Run(); });
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void Server::Run() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logger::S().Errorf("metrics endpoint stopped serving: {}", Error::Errno("poll", errno));
      return;
    }
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: say so and give the host a moment
        // instead of spinning on a listener that stays readable.
        logger::S().Errorf("metrics endpoint, failed to accept connection: {}", Error::Errno("accept", err));
        pollfd w{wake_fd_, POLLIN, 0};
        if (::poll(&w, 1, 100) > 0) return;
      }
      continue;  // the client went away before it was taken, or a signal came
    }
    Serve(c);
    ::close(c);
  }
}

bool Server::WaitFor(int fd, short events, Clock_::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock_::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) return false;
    if (p[0].revents & (POLLERR | POLLNVAL)) return false;
    if (p[0].revents != 0) return true;
  }
}

bool Server::SendAll(int fd, std::string_view head, std::string_view body, Clock_::time_point deadline) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  size_t first = 0;
  while (first < 2) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = 2 - first;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      if (!WaitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    auto left = static_cast<size_t>(n);
    while (first < 2 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

void Server::Serve(int fd) {
  char req[8192];
  size_t n = 0;
  const auto read_deadline = Clock_::now() + opts_.read_timeout;
  std::string_view head;
  bool complete = false;
  for (;;) {
    std::string_view got(req, n);
    size_t end = got.find("\r\n\r\n");
    if (end == std::string_view::npos) end = got.find("\n\n");
    if (end != std::string_view::npos) {
      head = got.substr(0, end);
      complete = true;
      break;
    }
    if (n == sizeof req) break;
    if (!WaitFor(fd, POLLIN, read_deadline)) return;
    ssize_t r = ::recv(fd, req + n, sizeof req - n, 0);
    if (r == 0) return;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    n += static_cast<size_t>(r);
  }
  const Answer a = Route(head, complete);
  std::string_view body = a.body, type = "text/plain; charset=utf-8";
  if (a.page) {
    page_.clear();
    render_(page_);
    body = page_;
    type = kContentType;
    scrapes_.fetch_add(1, std::memory_order_relaxed);
  }
  char hdr[256];
  auto r = fmt::format_to_n(hdr, sizeof hdr,
                            "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                            a.status, type, body.size(), a.extra);
  (void)SendAll(fd, std::string_view(hdr, std::min(r.size, sizeof hdr)), a.with_body ? body : std::string_view(),
                Clock_::now() + opts_.write_timeout);
  ::shutdown(fd, SHUT_WR);
}

Answer Route(std::string_view head, bool complete) {
  if (!complete) return {false, "431 Request Header Fields Too Large", kTooLarge, true, ""};
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return {false, "400 Bad Request", kBadRequest, true, ""};
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  const bool get = method == "GET";
  if (!get && method != "HEAD") return {false, "405 Method Not Allowed", kNotAllowed, true, "Allow: GET, HEAD\r\n"};
  if (target != "/metrics") return {false, "404 Not Found", kNotFound, get, ""};
  return {true, "200 OK", {}, get, ""};
}

}  // namespace evr::metrics
