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
  std::lock_guard lk(mu_);
  return now_;
}

MonoTime FakeClock::Monotonic() const {
  std::lock_guard lk(mu_);
  return mono_;
}

bool FakeClock::Sleep(Duration d, const Signal* stop) {
  std::unique_ptr<Signal::Subscription> sub;
  if (stop) {
    sub = stop->OnRaise([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock lk(mu_);
  history_.push_back(d);
  const MonoTime deadline = mono_ + d;
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return mono_ >= deadline || (stop && stop->Raised()); });
  --sleepers_;
  const bool full = mono_ >= deadline;
  lk.unlock();
  sub.reset();
  return full;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    now_ += d;
    mono_ += d;
  }
  cv_.notify_all();
}

void FakeClock::Set(SysTime t) {
  std::lock_guard lk(mu_);
  now_ = t;
}

void FakeClock::WaitForSleepers(size_t n) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return sleepers_ >= n; });
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

std::vector<Duration> FakeClock::SleepHistory() const {
  std::lock_guard lk(mu_);
  return history_;
}

}  // namespace evr
