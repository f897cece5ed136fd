/*
 * Provides the shared real clock and a manually driven one, whose sleeps end when time is up or a
 * stop signal is raised. In the fake, one mutex guards the times, sleeper count and history. One
 * condition variable serves both sleepers and threads waiting for sleepers, so notifications go to
 * all and each waiter retests its own condition.
 */
#include "core/clock.h"

#include <thread>

namespace evr {

namespace {

class RealClock : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  // Relative waits (condition waits and nanosleep) run on the monotonic clock.
  bool Sleep(Duration d, const Signal* stop) override {
    if (d <= Duration::zero()) return !(stop && stop->Raised());
    if (stop) return !stop->WaitFor(d);
    std::this_thread::sleep_for(d);
    return true;
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

// The monotonic clock starts far from zero, as a real one does (its origin
// is the boot).
FakeClock::FakeClock(SysTime start) : now_(start), mono_(std::chrono::hours(1000)) {}

SysTime FakeClock::Now() const {
  MutexLock lk(mu_);
  return now_;
}

MonoTime FakeClock::Monotonic() const {
  MutexLock lk(mu_);
  return mono_;
}

bool FakeClock::Sleep(Duration d, const Signal* stop) {
  std::unique_ptr<Signal::Subscription> sub;
  if (stop) {
    // Locking mu_ here keeps a raise from slipping between a sleeper's test of stop and its wait.
    sub = stop->OnRaise([this] {
      MutexLock lk(mu_);
      cv_.NotifyAll();
    });
  }
  MutexLock lk(mu_);
  history_.push_back(d);
  const MonoTime deadline = mono_ + d;
  ++sleepers_;
  // Meant for WaitForSleepers; other sleepers wake, retest and wait again.
  cv_.NotifyAll();
  while (!(mono_ >= deadline || (stop && stop->Raised()))) cv_.Wait(mu_);
  --sleepers_;
  // Time decides the result: a sleeper whose deadline has passed reports true even if stop is
  // raised too.
  const bool full = mono_ >= deadline;
  lk.Unlock();
  sub.reset();
  return full;
}

void FakeClock::Advance(Duration d) {
  {
    MutexLock lk(mu_);
    now_ += d;
    mono_ += d;
  }
  cv_.NotifyAll();
}

// Needs no notify, since no waiter's condition reads now_.
void FakeClock::Set(SysTime t) {
  MutexLock lk(mu_);
  now_ = t;
}

void FakeClock::WaitForSleepers(size_t n) const {
  MutexLock lk(mu_);
  while (sleepers_ < n) cv_.Wait(mu_);
}

size_t FakeClock::Sleepers() const {
  MutexLock lk(mu_);
  return sleepers_;
}

std::vector<Duration> FakeClock::SleepHistory() const {
  MutexLock lk(mu_);
  return history_;
}

}  // namespace evr
