#include "core/clock.h"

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
