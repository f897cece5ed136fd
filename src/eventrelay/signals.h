// The signal watcher: SIGINT, SIGTERM and SIGHUP are blocked in every thread
// (call BlockStopSignals before any thread starts) and read by one watcher
// thread from a signalfd. The first SIGINT or SIGTERM raises the stop signal;
// later ones are absorbed while the watcher lives. SIGHUP asks for a reload:
// when the hook approves it, the stop signal is raised with a reload
// pending, which a SIGINT or SIGTERM that follows cancels (a stop for good).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "core/error.h"
#include "core/signal.h"

namespace evr::eventrelay {

// Blocks SIGINT, SIGTERM and SIGHUP for the calling thread and every thread
// it starts.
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
  // approve_reload (may be empty: SIGHUP is then absorbed) runs on the
  // watcher thread for each SIGHUP before the stop signal; it returns
  // whether to reload.
  Error Start(Signal& stop, std::function<bool()> approve_reload = {});

  // Whether the stop signal came with a reload that nothing cancelled.
  bool ReloadPending() const { return reload_.load(); }

 private:
  std::atomic<bool> reload_{false};
  std::thread thread_;
  int sfd_ = -1;
  int quit_fd_ = -1;
};

}  // namespace evr::eventrelay
