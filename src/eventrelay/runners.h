// The runners that wrap the daemon's long-running tasks: the restart runner
// with exponential back-off and the periodic runner. Each runs on the task's
// own thread; the stop signal is shared.
#pragma once

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/signal.h"

namespace evr::eventrelay {

struct BackoffOptions {
  Duration initial = std::chrono::seconds(30);
  double multiplier = 2;
  Duration max_interval = std::chrono::hours(1);
  double randomization = 0.5;
};

// The restart runner's settings: 30 s, x2, 1 h cap, randomisation 0.5, no
// limit on the total time.
BackoffOptions setupRetryTickerOpts();

// Exponential back-off; never gives up and is never reset.
class ExponentialBackoff {
 public:
  // rand returns a uniform number in [0, 1).
  ExponentialBackoff(BackoffOptions opts, std::function<double()> rand);
  // The next delay: uniform in [c(1-r), c(1+r)] for the current interval c;
  // then c grows by the multiplier, up to the maximum.
  Duration Next();
  Duration Current() const { return current_; }

 private:
  BackoffOptions opts_;
  std::function<double()> rand_;
  Duration current_;
};

// A uniform [0, 1) source for the back-off.
std::function<double()> DefaultRandom();

// Runs job until it returns success; after each error logs the error's text
// at error level and waits the next back-off delay or the stop signal,
// whichever comes first (the stop signal ends the runner).
void retryWithDBackoff(BackoffOptions opts, const std::function<Error()>& job, const Signal& stop,
                       Clock& clock = SystemClock(), std::function<double()> rand = DefaultRandom());

// Runs job one period after start and then one period after the end of each
// run, until the stop signal (which ends the wait; a run in progress is not
// interrupted).
void runEvery(const std::function<void()>& job, Duration period, const Signal& stop, Clock& clock = SystemClock());

// Returns as soon as either signal is raised.
void waitForSocketSetup(const Signal& ready, const Signal& stop);

// What start-up still waits for before it can report readiness, told where
// an operator looks while "systemctl start" hangs: the unit's status text
// ("waiting for <what>: <why>"), and a line on standard error, which the
// service manager puts into the unit's journal. A reason is told once, again
// only when it changes. Safe from any thread.
class ReadinessWait {
 public:
  // A task could not yet set up what readiness waits for (what, as "the
  // blocked-request socket") and will try again; why is its error.
  void Waiting(std::string_view what, const Error& why);
  // Readiness is reported: clears a status text Waiting set.
  void Done();

 private:
  Mutex mu_;
  std::string told_ EVR_GUARDED_BY(mu_);  // the last status text sent
};

}  // namespace evr::eventrelay
