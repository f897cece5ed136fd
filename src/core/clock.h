// Clock: the seam through which time-dependent code reads the time and sleeps,
// so runners, back-off, expiry and rotation are tested without real waiting.
// SystemClock() is safe from any thread; a FakeClock too.
#pragma once

#include <chrono>
#include <vector>

#include "core/mutex.h"
#include "core/signal.h"

namespace evr {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// Two clocks: the wall clock, which can be stepped (by NTP at boot, by an
// administrator), for timestamps only; and the monotonic clock, which only
// moves forward at the pace of real time, for every span and timer.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time: what a timestamp shows.
  virtual SysTime Now() const = 0;
  // Monotonic time: what spans and deadlines are measured on.
  virtual MonoTime Monotonic() const = 0;
  // Waits d of monotonic time, or less when stop (if given) is raised first.
  // Returns true when the full time passed, false when stop cut it short.
  virtual bool Sleep(Duration d, const Signal* stop = nullptr) = 0;
};

// The real clocks.
Clock& SystemClock();

// A clock whose time moves only by Advance (both clocks, as time passing)
// and Set (the wall clock alone, as a clock step). Sleepers wake when the
// monotonic time reaches their deadline or their stop signal is raised.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1700000000)));
  SysTime Now() const override;
  MonoTime Monotonic() const override;
  bool Sleep(Duration d, const Signal* stop = nullptr) override;

  void Advance(Duration d);
  // Steps the wall clock to t; the monotonic clock and sleepers are unmoved.
  void Set(SysTime t);
  // Blocks until at least n threads are inside Sleep.
  void WaitForSleepers(size_t n) const;
  size_t Sleepers() const;
  // Every duration passed to Sleep so far, in call order.
  std::vector<Duration> SleepHistory() const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  SysTime now_ EVR_GUARDED_BY(mu_);
  MonoTime mono_ EVR_GUARDED_BY(mu_);
  size_t sleepers_ EVR_GUARDED_BY(mu_) = 0;
  std::vector<Duration> history_ EVR_GUARDED_BY(mu_);
};

// Unix seconds of a time point.
inline int64_t UnixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whole seconds of a monotonic time point (from an unspecified origin).
inline int64_t MonoSeconds(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace evr
