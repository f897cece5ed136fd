// unixServer: the run-time report socket. One framed Msg per connection; each
// frame body goes to the handler. newUnixServer runs on the creating thread;
// serve runs in a task of its own and starts one thread per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "cgroups_collector/saving.h"
#include "core/task_group.h"
#include "core/result.h"
#include "core/signal.h"
#include "core/socket_store.h"

namespace evr::cgroups_collector {

inline constexpr std::chrono::seconds ListenTimeout{60};
// The name of the run-time report listener in the socket store.
inline constexpr std::string_view kStoreName = "runtime";
inline constexpr std::chrono::seconds ShutdownDrainGrace{2};
// A connection that has not delivered a complete frame within this time is
// closed and nothing is recorded.
inline constexpr std::chrono::seconds ConnReadTimeout{5};

struct unixServerOptions {
  std::chrono::nanoseconds listenTimeout = ListenTimeout;
  std::chrono::nanoseconds drainGrace = ShutdownDrainGrace;
  std::chrono::nanoseconds readTimeout = ConnReadTimeout;
  // Where the listener is taken from and kept across processes.
  SocketStore* store = nullptr;  // null: ProcessSocketStore()
  // Starts the connection threads (std::thread when empty).
  ThreadSet::Starter startThread;
};

class unixServer {
 public:
  // Closes the listener (removing the socket file unless the store keeps
  // the socket) and joins.
  ~unixServer();

  // Runs the accept loop until the listener is closed: drainGrace after stop
  // is raised (at once when the listener outlives us); then serves the
  // connections already waiting. Returns when every connection thread has
  // ended.
  void serve(const Signal& stop);
  // Stops accepting; removes the socket file unless the store keeps the
  // socket, whose waiting connections are then accepted by the next
  // process. Idempotent.
  void Close();

  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<unixServer>> newUnixServer(const std::string&, unsigned, handler&,
                                                            unixServerOptions);
  unixServer(std::string path, int fd, int wake_fd, handler& h, unixServerOptions o, SocketStore* kept_in);
  // Whether the listener outlives this process, as things stand now.
  bool stays() const;
  // Accepts and serves the connections waiting in the listener's queue.
  void acceptWaiting();

  // constant after construction
  const std::string path_;
  const int fd_;
  const int wakeFd_;  // eventfd that wakes the accept loop when closing
  handler& handler_;
  const unixServerOptions opts_;
  SocketStore* const keptIn_;  // the store keeping the listener, or null

  std::atomic<bool> closed_{false};
  std::atomic<bool> stays_{false};  // set by Close: the listener outlives us
  ThreadSet conns_;  // one thread per connection
};

// Takes the listener the store kept when it still fits (a listening unix
// stream socket bound at path, the file there a socket of this mode);
// otherwise creates the socket directory (0700), removes a stale socket
// file, listens and sets the socket file's mode. Keeps the listener in the
// store.
Result<std::unique_ptr<unixServer>> newUnixServer(const std::string& path, unsigned mode, handler& h,
                                                  unixServerOptions opts = {});

// Reads one frame from fd and hands its body to h; logs read failures. The
// whole read must finish within readTimeout.
void processConn(int fd, handler& h, std::chrono::nanoseconds readTimeout = ConnReadTimeout);

}  // namespace evr::cgroups_collector
