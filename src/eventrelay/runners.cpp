/*
 * Holds the loops that run the daemon's tasks and the notices given while start-up waits.
 * retryWithDBackoff repeats a failing job with delays from ExponentialBackoff, and runEvery
 * repeats a job at a fixed pause; both sleep on the given clock, and a raised stop signal ends
 * that sleep and the loop.
 */
#include "eventrelay/runners.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "logger/logger.h"
#include "systemd/sdnotify.h"

namespace evr::eventrelay {

BackoffOptions setupRetryTickerOpts() { return BackoffOptions{}; }

ExponentialBackoff::ExponentialBackoff(BackoffOptions opts, std::function<double()> rand)
    : opts_(opts), rand_(std::move(rand)), current_(opts.initial) {}

Duration ExponentialBackoff::Next() {
  const double c = static_cast<double>(current_.count());
  const double delta = opts_.randomization * c;
  const double min = c - delta;
  const double max = c + delta;
  // +1 ns so that the upper end is reachable, as the interval is closed.
  const double delay = min + rand_() * (max - min + 1);
  // Compares before multiplying, so the interval never passes the cap. With the defaults the
  // threshold is 1800 s: 960 s doubles to 1920 s, and 1920 s goes straight to 3600 s.
  if (static_cast<double>(current_.count()) >= static_cast<double>(opts_.max_interval.count()) / opts_.multiplier) {
    current_ = opts_.max_interval;
  } else {
    current_ = Duration(static_cast<int64_t>(static_cast<double>(current_.count()) * opts_.multiplier));
  }
  return Duration(static_cast<int64_t>(delay));
}

std::function<double()> DefaultRandom() {
  // Generator and mutex are shared pointers because std::function must be copyable; copies then
  // draw from one sequence under one lock.
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [gen, mu] {
    std::lock_guard lk(*mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(*gen);
  };
}

void retryWithDBackoff(BackoffOptions opts, const std::function<Error()>& job, const Signal& stop, Clock& clock,
                       std::function<double()> rand) {
  ExponentialBackoff backoff(opts, std::move(rand));
  for (;;) {
    Error err = job();
    if (err.ok()) return;
    logger::S().Error(err.Message());
    // Stop is noticed only here, so the job runs at least once even if stop was raised earlier.
    if (!clock.Sleep(backoff.Next(), &stop)) return;
  }
}

void runEvery(const std::function<void()>& job, Duration period, const Signal& stop, Clock& clock) {
  for (;;) {
    if (!clock.Sleep(period, &stop)) return;
    job();
  }
}

void waitForSocketSetup(const Signal& ready, const Signal& stop) { Signal::WaitAny({&ready, &stop}); }

void ReadinessWait::Waiting(std::string_view what, const Error& why) {
  const std::string status = fmt::format("waiting for {}: {}", what, why);
  {
    MutexLock lk(mu_);
    // Compared under the lock, while the slower notification and printing happen outside it.
    if (status == told_) return;
    told_ = status;
  }
  (void)systemd::SdNotify("STATUS=" + status);
  fmt::print(stderr, "not ready yet, {} (tried again with back-off)\n", status);
  std::fflush(stderr);
}

void ReadinessWait::Done() {
  {
    MutexLock lk(mu_);
    if (told_.empty()) return;
    told_.clear();
  }
  (void)systemd::SdNotify("STATUS=");
  fmt::print(stderr, "ready\n");
  std::fflush(stderr);
}

}  // namespace evr::eventrelay
