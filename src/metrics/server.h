// A small HTTP server for the metrics page: GET (or HEAD) /metrics answers
// with the page a render function writes; every other path is 404. One
// thread serves every connection at once from a poll set: each connection
// has a deadline for its request and one for taking the answer, and the
// number held is bounded: when every place is taken (or the process is out of
// descriptors) a new connection closes, with a 503, the one that has waited
// longest for its request, once that one has waited longer than a request
// normally takes; until then the new one waits in the listen queue. So
// clients that send nothing or send slowly never hold up a scrape, and a
// burst of clients that connect first and send next is served whole. Each
// connection is closed after its answer (scrapers open a connection per
// scrape), by a lingering close: the server ends its side, then reads and
// discards what the client still sends until the client ends its side or a
// short deadline passes, so input after the request (a pipelined request, a
// stray line end, a body) never turns the close into a reset that would cut
// the answer short. The page buffer is kept between requests, so a scrape
// allocates nothing once the buffer has grown to the page's size. Listen and
// Stop are called from the owning thread; render runs on the server's
// thread, under fault capture.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace evr::metrics {

// Writes the page into out, which arrives empty (with the capacity of
// earlier pages).
using RenderFunc = std::function<void(std::string& out)>;

struct ServerOptions {
  // Time a client has to send its request (from its connect), and to take
  // the answer (from the request).
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{10000};
  // Connections held at once. A connection that comes when all are taken
  // closes one whose answer has been sent, or else the oldest one that has
  // waited for its request for at least evict_after; when there is none, it
  // waits in the listen queue until there is.
  size_t max_connections = 256;
  std::chrono::milliseconds evict_after{1000};
  // After an answer: how long the server goes on reading (and discarding)
  // what the client sends, waiting for it to end its side, while the answer
  // has been taken by the client. Longer while the client has not yet
  // acknowledged all of it, up to the write deadline.
  std::chrono::milliseconds linger{2000};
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
// buffer). Either the page, or a status with a fixed body. Empty lines
// before the request line are passed over; the target may be a path or an
// absolute URL ("http://host:port/metrics"); the version must be HTTP/1.x
// (505 for another major version, 400 for anything that is not a version).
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
  // Connections closed unanswered to make room for a newer one.
  uint64_t Evicted() const { return evicted_.load(std::memory_order_relaxed); }
  // Times a connection could not be taken for want of descriptors or memory.
  uint64_t AcceptFailures() const { return accept_failures_.load(std::memory_order_relaxed); }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // One held connection. A slot is free when fd is -1; its buffers keep a
  // small capacity for the next connection.
  enum class State : uint8_t { kReading, kAnswering, kLingering };
  struct Conn {
    int fd = -1;
    uint64_t seq = 0;  // order of acceptance: smaller is older
    TimePoint accepted;
    TimePoint deadline;
    TimePoint answer_deadline;  // while answering or lingering
    State state = State::kReading;
    std::string in;   // the request so far, when it did not come in one read
    std::string out;  // the rest of the answer, when the socket took only part
    size_t out_at = 0;
  };

  friend Result<std::unique_ptr<Server>> Listen(std::string_view, RenderFunc, ServerOptions);
  Server(int listen_fd, int wake_fd, std::string address, RenderFunc render, ServerOptions opts);
  void Start();  // starts the thread; throws std::system_error
  void Run();
  // Takes the connections waiting; false when accepting failed for want of
  // descriptors or memory and no connection could make room.
  bool Accept(TimePoint now);
  void Read(Conn& c, TimePoint now);
  // Answers the request in head; lingers on c when the whole answer was taken.
  void Respond(Conn& c, std::string_view head, bool complete, TimePoint now);
  void Write(Conn& c, TimePoint now);
  // Ends the server's side of c after its answer and waits for the client's.
  void Linger(Conn& c, TimePoint now);
  void Discard(Conn& c);
  // A lingering connection's deadline passed: closed, or given longer while
  // its answer is still unacknowledged.
  void LingerExpired(Conn& c, TimePoint now);
  void Drop(Conn& c);
  // The connection to close to make room at now, or null; *ready_at is then
  // when one becomes eligible (TimePoint::max() when none will by waiting).
  Conn* ToEvict(TimePoint now, TimePoint* ready_at);
  // Closes c with a 503 to make room.
  void Evict(Conn& c);
  void AcceptFailed(int err, TimePoint now);

  // constant after construction
  const int listen_fd_;
  const int wake_fd_;  // eventfd, readable once Stop was called
  const std::string address_;
  const RenderFunc render_;
  const ServerOptions opts_;

  // server thread only
  std::string page_;
  std::vector<Conn> conns_;  // opts_.max_connections slots
  size_t held_ = 0;
  uint64_t next_seq_ = 0;

  // The accept failure line: at most one per kAcceptLogEvery, with the
  // count of the failures not logged since the one before.
  TimePoint next_accept_log_{};
  uint64_t accept_failures_unlogged_ = 0;

  std::atomic<uint64_t> scrapes_{0};
  std::atomic<uint64_t> evicted_{0};
  std::atomic<uint64_t> accept_failures_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Binds and listens on address, then serves on a thread of its own.
Result<std::unique_ptr<Server>> Listen(std::string_view address, RenderFunc render, ServerOptions opts = {});

}  // namespace evr::metrics
