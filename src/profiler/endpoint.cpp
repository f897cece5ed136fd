// The profiling endpoint itself, built into the loadable module: an HTTP
// server on a thread of its own serving the pprof-style index, the command
// line, CPU profiles, symbol lookups and the daemon's metrics page.
#include "profiler/module.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/error.h"
#include "core/result.h"
#include "core/signal.h"

namespace evr::profiler {

namespace {

struct ListenAddr {
  std::string host;  // "" = every interface
  int port = 0;
};

// Splits "host:port", ":port" or "[v6]:port".
Error ParseAddr(const std::string& addr, ListenAddr* out) {
  const auto bad = [&](const char* why) {
    return Error::New(fmt::format("listen tcp: address {}: {}", addr, why));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad("too many colons in address");
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return Error::New(fmt::format("listen tcp: lookup port {}: unknown port", port));
  }
  int p = std::stoi(port);
  if (p > 65535) return Error::New(fmt::format("listen tcp: address {}: invalid port", port));
  out->host = host;
  out->port = p;
  return Error();
}

std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

const char kIndex[] =
    "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
    "Types of profiles available:\n<table>\n"
    "<tr><td><a href='profile'>profile</a></td><td>CPU profile (gperftools format); ?seconds=N, 1 to 120, default 30</td></tr>\n"
    "<tr><td><a href='cmdline'>cmdline</a></td><td>the command line of this process</td></tr>\n"
    "<tr><td><a href='symbol'>symbol</a></td><td>symbol lookup (POST addresses joined by '+')</td></tr>\n"
    "</table>\n</body>\n</html>\n";

// The longest CPU profile a request may ask for: a request holds the one
// profiler of the process for that long, and nobody else can profile
// meanwhile.
constexpr long kMaxProfileSeconds = 120;

// The HTTP server, able to serve on a listening socket made elsewhere (a
// Unix socket: the library binds TCP only).
class Server : public httplib::Server {
 public:
  void Adopt(int listening) { svr_sock_ = listening; }
};

// Binds a Unix stream socket at path with mode 0600 (only root, the daemon's
// user, may connect) and listens on it. The socket is made in a fresh
// directory of mode 0700 beside path, given its mode there and only then
// renamed to path, so nobody can connect in between whatever the umask. A
// socket left at path by an earlier process is replaced; anything else there
// is refused. The listening descriptor, or an error.
Result<int> ListenUnix(const std::string& path) {
  const auto fail = [&](const std::string& what, int e) {
    return Error::Errno(fmt::format("listen unix {}: {}", path, what), e);
  };
  sockaddr_un probe{};
  if (path.size() >= sizeof probe.sun_path - 16) return Error::New(fmt::format("listen unix {}: path too long", path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    return Error::New(fmt::format("listen unix {}: something that is not a socket is in the way", path));
  }
  const size_t slash = path.rfind('/');
  std::string tmpl = (slash == 0 ? std::string() : path.substr(0, slash)) + "/.pprof-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return fail("mkdtemp " + tmpl, errno);
  const std::string inside = tmpl + "/s";
  Error err;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) err = fail("socket", errno);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, inside.data(), inside.size());
  if (!err && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) err = fail("bind", errno);
  if (!err && ::chmod(inside.c_str(), 0600) != 0) err = fail("chmod", errno);
  if (!err && ::listen(fd, SOMAXCONN) != 0) err = fail("listen", errno);
  if (!err && ::rename(inside.c_str(), path.c_str()) != 0) err = fail("rename", errno);
  ::unlink(inside.c_str());
  ::rmdir(tmpl.c_str());
  if (err) {
    if (fd >= 0) ::close(fd);
    return err;
  }
  return fd;
}

class Endpoint {
 public:
  explicit Endpoint(const evr_pprof_host* host) : host_(host) {}

  void Log(int level, const char* message, const char* key, const char* value) const {
    host_->log(host_->ctx, level, message, key, value);
  }

  // Returns an error when the address can't be listened on.
  Error Listen(const std::string& addr) {
    if (!addr.empty() && addr.front() == '/') {
      Result<int> fd = ListenUnix(addr);
      if (!fd.ok()) return fd.error();
      Routes();
      server_.set_read_timeout(std::chrono::seconds(10));
      server_.Adopt(*fd);
      address_ = addr;
      unix_path_ = addr;
      struct stat st {};
      if (::stat(addr.c_str(), &st) == 0) unix_ino_ = st.st_ino;
      return Error();
    }
    ListenAddr la;
    if (Error err = ParseAddr(addr, &la)) return err;
    Routes();
    server_.set_read_timeout(std::chrono::seconds(10));  // request header read limit
    // An IPv6 socket takes IPv4 connections too unless told otherwise, so
    // ":port" is served on both families by one socket.
    server_.set_socket_options([](int sock) {
      httplib::default_socket_options(sock);
      int off = 0;
      (void)setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // fails on IPv4 sockets: fine
    });
    int port = -1;
    std::string bound = la.host;
    if (la.host.empty()) {
      // Every address of both families; where IPv6 is not available, every
      // IPv4 address.
      bound = "::";
      port = Bind(bound, la.port);
      if (port < 0) {
        bound = "0.0.0.0";
        port = Bind(bound, la.port);
      }
    } else {
      port = Bind(bound, la.port);
    }
    if (port < 0) return Error::Errno(fmt::format("listen tcp {}: bind", addr), errno ? errno : EADDRNOTAVAIL);
    std::string shown = bound.find(':') != std::string::npos ? "[" + bound + "]" : bound;
    address_ = fmt::format("{}:{}", shown, port);
    return Error();
  }

  // Binds host:port (any free port for 0); the port bound, or -1 with errno set.
  int Bind(const std::string& host, int port) {
    errno = 0;
    if (port == 0) return server_.bind_to_any_port(host);
    return server_.bind_to_port(host, port) ? port : -1;
  }

  void Serve() {
    thread_ = std::thread([this] {
      Log(EVR_PPROF_LOG_INFO, "Pprof HTTP server", "address", address_.c_str());
      if (!server_.listen_after_bind() && !stopping_.Raised()) {
        Log(EVR_PPROF_LOG_DPANIC, "Pprof server, failed to start HTTP server", "error", "accept failed");
      }
      served_.Raise();
    });
  }

  void Stop() {
    stopping_.Raise();
    // The server ignores stop() until it is serving: wait for it to serve
    // (or to have given up) before stopping it.
    while (!served_.Raised()) {
      if (server_.is_running()) {
        server_.stop();
        break;
      }
      served_.WaitFor(std::chrono::milliseconds(5));
    }
    // Wait for requests under way, at most 5 seconds.
    {
      std::unique_lock lk(mu_);
      if (!idle_.wait_for(lk, std::chrono::seconds(5), [&] { return active_ == 0; })) {
        lk.unlock();
        Log(EVR_PPROF_LOG_DPANIC, "Pprof server, failed to shut down HTTP server", "error",
            "context deadline exceeded");
      }
    }
    abort_.Raise();  // long requests (CPU profiles) end now
    if (thread_.joinable()) thread_.join();
    // The socket file goes with the endpoint, unless another took its place.
    struct stat st {};
    if (!unix_path_.empty() && ::lstat(unix_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_ino == unix_ino_) {
      ::unlink(unix_path_.c_str());
    }
    Log(EVR_PPROF_LOG_INFO, "Pprof HTTP server stopped", nullptr, nullptr);
  }

 private:
  // Counts a request under way for the graceful stop.
  class Active {
   public:
    explicit Active(Endpoint* e) : e_(e) {
      std::lock_guard lk(e_->mu_);
      ++e_->active_;
    }
    ~Active() {
      std::lock_guard lk(e_->mu_);
      if (--e_->active_ == 0) e_->idle_.notify_all();
    }

   private:
    Endpoint* e_;
  };

  void Routes() {
    server_.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kIndex, "text/html; charset=utf-8");
    });
    server_.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(CommandLine(), "text/plain; charset=utf-8");
    });
    server_.Get("/debug/pprof/profile", [this](const httplib::Request& req, httplib::Response& res) {
      Active a(this);
      Profile(req, res);
    });
    auto symbol = [](const httplib::Request& req, httplib::Response& res) { Symbol(req, res); };
    server_.Get("/debug/pprof/symbol", symbol);
    server_.Post("/debug/pprof/symbol", symbol);
    if (host_->metrics != nullptr) {
      server_.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        std::string page;
        host_->metrics(
            host_->ctx, [](void* out, const char* data, size_t n) { static_cast<std::string*>(out)->append(data, n); },
            &page);
        res.set_content(page, "text/plain; version=0.0.4; charset=utf-8");
      });
    }
    server_.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
      res.status = 501;
      res.set_content("execution traces are not available in this program\n", "text/plain; charset=utf-8");
    });
    server_.Get(R"(/debug/pprof/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 404;
      res.set_content(fmt::format("Unknown profile: {}\n", req.matches[1].str()), "text/plain; charset=utf-8");
    });
  }

  void Profile(const httplib::Request& req, httplib::Response& res) {
    long seconds = 30;
    if (req.has_param("seconds")) {
      const std::string v = req.get_param_value("seconds");
      char* end = nullptr;
      seconds = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || seconds <= 0 || seconds > kMaxProfileSeconds) {
        res.status = 400;
        res.set_content(fmt::format("bad seconds: from 1 to {}\n", kMaxProfileSeconds), "text/plain; charset=utf-8");
        return;
      }
    }
    char path[] = "/tmp/evr-cpuprofile-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
      res.status = 500;
      res.set_content(fmt::format("Could not create profile file: {}\n", std::strerror(errno)), "text/plain");
      return;
    }
    ::close(fd);
    std::unique_lock lk(profile_mu_, std::try_to_lock);
    if (!lk.owns_lock() || !ProfilerStart(path)) {
      ::unlink(path);
      res.status = 500;
      res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", "text/plain");
      return;
    }
    abort_.WaitFor(std::chrono::seconds(seconds));
    ProfilerStop();
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    ::unlink(path);
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(ss.str(), "application/octet-stream");
  }

  static void Symbol(const httplib::Request& req, httplib::Response& res) {
    std::string out = "num_symbols: 1\n";
    std::string body = req.method == "POST" ? req.body : req.target.substr(req.target.find('?') + 1);
    if (req.method == "GET" && req.target.find('?') == std::string::npos) body.clear();
    size_t pos = 0;
    while (pos < body.size()) {
      size_t plus = body.find('+', pos);
      std::string word = body.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
      pos = plus == std::string::npos ? body.size() : plus + 1;
      char* end = nullptr;
      uintptr_t addr = std::strtoull(word.c_str(), &end, 16);
      if (word.empty() || *end != '\0') continue;
      Dl_info info{};
      if (dladdr(reinterpret_cast<void*>(addr), &info) && info.dli_sname) {
        out += fmt::format("{:#x} {}\n", addr, info.dli_sname);
      }
    }
    res.set_content(out, "text/plain; charset=utf-8");
  }

  const evr_pprof_host* host_;
  Server server_;
  std::string unix_path_;  // the socket file when serving on one
  ino_t unix_ino_ = 0;
  std::thread thread_;
  std::string address_;
  Signal stopping_;
  Signal served_;
  Signal abort_;
  std::mutex profile_mu_;
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;  // guarded by mu_
};

const evr_pprof_module kModule = {
    EVR_PPROF_MODULE_VERSION,
    [](const char* addr, const evr_pprof_host* host) -> void* {
      std::unique_ptr<Endpoint> ep;
      Error err;
      try {
        ep = std::make_unique<Endpoint>(host);
        err = ep->Listen(addr);
        if (!err) ep->Serve();
      } catch (const std::exception& e) {
        err = Error::New(e.what());
      }
      if (err) {
        // Outside the try: in debug mode the host's DPANIC raises a fault,
        // which is the host's to handle.
        host->log(host->ctx, EVR_PPROF_LOG_DPANIC, "Pprof server, failed to listen on TCP port", "error",
                  err.Message().c_str());
        return nullptr;
      }
      return ep.release();
    },
    [](void* endpoint) {
      auto* ep = static_cast<Endpoint*>(endpoint);
      ep->Stop();
      delete ep;
    },
};

}  // namespace

}  // namespace evr::profiler

extern "C" __attribute__((visibility("default"))) const evr_pprof_module* evr_pprof_module_v1(void) {
  return &evr::profiler::kModule;
}
