#include "core/clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace evr {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleeperWakesWhenTimeReachesDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.Sleep(10s));
    woke = true;
  });
  clock.WaitForSleepers(1);
  clock.Advance(9s);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.SleepHistory(), std::vector<Duration>{Duration(10s)});
}

// A step of the wall clock (Set) moves timestamps only: spans measured on
// the monotonic clock and sleepers don't see it; time passing (Advance)
// moves both.
TEST(FakeClock, WallClockStepsLeaveMonotonicTimeAndSleepers) {
  FakeClock clock(SysTime(std::chrono::seconds(1700000000)));
  const MonoTime m0 = clock.Monotonic();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.Sleep(10s));
    woke = true;
  });
  clock.WaitForSleepers(1);
  clock.Set(clock.Now() + 24h);  // forward: no sleeper wakes early
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke.load());
  clock.Set(clock.Now() - 48h);  // back: none waits longer either
  clock.Advance(10s);
  t.join();
  EXPECT_EQ(clock.Monotonic() - m0, Duration(10s));
  EXPECT_EQ(clock.Now(), SysTime(std::chrono::seconds(1700000000)) - 24h + 10s);
}

TEST(FakeClock, StopCutsSleepShort) {
  FakeClock clock;
  Signal stop;
  std::thread t([&] { EXPECT_FALSE(clock.Sleep(1h, &stop)); });
  clock.WaitForSleepers(1);
  stop.Raise();
  t.join();
}

TEST(SystemClock, StopCutsSleepShort) {
  Signal stop;
  stop.Raise();
  EXPECT_FALSE(SystemClock().Sleep(1h, &stop));
  EXPECT_TRUE(SystemClock().Sleep(1ms));
}

}  // namespace
}  // namespace evr
