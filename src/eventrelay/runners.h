// The runners that wrap the daemon's long-running tasks: the restart runner
// with exponential back-off and the periodic runner. Each runs on the task's
// own thread; the stop signal is shared.
#pragma once

#include <chrono>
#include <functional>
#include <random>

#include "core/clock.h"
#include "core/error.h"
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

}  // namespace evr::eventrelay
