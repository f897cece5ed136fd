// A small HTTP server for the metrics page: GET (or HEAD) /metrics answers
// with the page a render function writes; every other path is 404. One
// thread serves one connection at a time, each within a deadline, and closes
// it after the answer (scrapers open a connection per scrape). The page
// buffer is kept between requests, so a scrape allocates nothing once the
// buffer has grown to the page's size. Listen and Stop are called from the
// owning thread; render runs on the server's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/result.h"

namespace evr::metrics {

// Writes the page into out, which arrives empty (with the capacity of
// earlier pages).
using RenderFunc = std::function<void(std::string& out)>;

struct ServerOptions {
  // Time a client has to send its request, and to take the answer.
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{10000};
};

// A listen address: "host:port", ":port" (every local address, IPv6 and IPv4),
// "[v6-address]:port". The port is a number from 0 (chosen by the system) to 65535.
struct ListenAddress {
  std::string host;  // empty for every local address; IPv6 without brackets
  uint16_t port = 0;
};
Result<ListenAddress> ParseListenAddress(std::string_view text);

// What the server answers to a request: the header as received (up to the
// blank line; complete is false when it did not end within the server's
// buffer). Either the page, or a status with a fixed body.
struct Answer {
  bool page = false;
  std::string_view status;  // "200 OK", "404 Not Found", ...
  std::string_view body;    // the fixed body when not the page
  bool with_body = true;    // false for HEAD
  std::string_view extra;   // further header lines, each ending in CRLF
};
Answer Route(std::string_view head, bool complete);

class Server {
 public:
  ~Server();  // Stop
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address as host:port (with the port the system chose for 0).
  const std::string& Address() const { return address_; }
  // Ends serving (a request being read or answered is cut short) and joins
  // the thread. Idempotent.
  void Stop();
  // Requests for the page so far.
  uint64_t Scrapes() const { return scrapes_.load(std::memory_order_relaxed); }

 private:
  friend Result<std::unique_ptr<Server>> Listen(std::string_view, RenderFunc, ServerOptions);
  Server(int listen_fd, int wake_fd, std::string address, RenderFunc render, ServerOptions opts);
  void Run();
  void Serve(int fd);
  // Waits for fd to be ready for events until deadline; false on timeout,
  // on a stop request or on an error.
  bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline);
  bool SendAll(int fd, std::string_view head, std::string_view body, std::chrono::steady_clock::time_point deadline);

  // constant after construction
  const int listen_fd_;
  const int wake_fd_;  // eventfd, readable once Stop was called
  const std::string address_;
  const RenderFunc render_;
  const ServerOptions opts_;

  std::string page_;  // server thread only
  std::atomic<uint64_t> scrapes_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Binds and listens on address, then serves on a thread of its own.
Result<std::unique_ptr<Server>> Listen(std::string_view address, RenderFunc render, ServerOptions opts = {});

}  // namespace evr::metrics
