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

namespace evr::cgroups_collector {

inline constexpr std::chrono::seconds ListenTimeout{60};
inline constexpr std::chrono::seconds ShutdownDrainGrace{2};
// A connection that has not delivered a complete frame within this time is
// closed and nothing is recorded.
inline constexpr std::chrono::seconds ConnReadTimeout{5};

struct unixServerOptions {
  std::chrono::nanoseconds listenTimeout = ListenTimeout;
  std::chrono::nanoseconds drainGrace = ShutdownDrainGrace;
  std::chrono::nanoseconds readTimeout = ConnReadTimeout;
};

class unixServer {
 public:
  ~unixServer();  // closes the listener (removing the socket file) and joins

  // Runs the accept loop until the listener is closed: drainGrace after stop
  // is raised. Returns when every connection thread has ended.
  void serve(const Signal& stop);
  // Closes the listener and removes the socket file; idempotent.
  void Close();

  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<unixServer>> newUnixServer(const std::string&, unsigned, handler&,
                                                            unixServerOptions);
  unixServer(std::string path, int fd, int wake_fd, handler& h, unixServerOptions o);

  // constant after construction
  const std::string path_;
  const int fd_;
  const int wakeFd_;  // eventfd that wakes the accept loop when closing
  handler& handler_;
  const unixServerOptions opts_;

  std::atomic<bool> closed_{false};
  ThreadSet conns_;  // one thread per connection
};

// Creates the socket directory (0700), removes a stale socket file, listens
// and sets the socket file's mode.
Result<std::unique_ptr<unixServer>> newUnixServer(const std::string& path, unsigned mode, handler& h,
                                                  unixServerOptions opts = {});

// Reads one frame from fd and hands its body to h; logs read failures. The
// whole read must finish within readTimeout.
void processConn(int fd, handler& h, std::chrono::nanoseconds readTimeout = ConnReadTimeout);

}  // namespace evr::cgroups_collector
