// The signal watcher: SIGINT and SIGTERM are blocked in every thread (call
// BlockStopSignals before any thread starts) and read by one watcher thread
// from a signalfd. The first delivery raises the stop signal; later ones are
// absorbed while the watcher lives.
#pragma once

#include <thread>

#include "core/error.h"
#include "core/signal.h"

namespace evr::eventrelay {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts.
void BlockStopSignals();

class SignalWatcher {
 public:
  SignalWatcher() = default;
  ~SignalWatcher();  // ends and joins the watcher
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Logs "setting up signal handling" and starts the watcher thread. On an
  // error nothing watches: the caller must not go on with the stop signals
  // blocked.
  Error Start(Signal& stop);

 private:
  std::thread thread_;
  int sfd_ = -1;
  int quit_fd_ = -1;
};

}  // namespace evr::eventrelay
