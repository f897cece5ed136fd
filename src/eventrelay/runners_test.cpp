/*
 * Checks the back-off sequence and the runners' loops without real waiting. The runner works in a
 * second thread on a FakeClock; the test waits until it sleeps, then advances the clock or raises
 * stop, and joins the thread before reading plain variables.
 */
#include "eventrelay/runners.h"

#include <thread>

#include <gtest/gtest.h>

namespace evr::eventrelay {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DelaysStayWithinHalfAndOneAndAHalfOfTheInterval) {
  // Doubling stops after 1920 s, which is past half the cap; the repeated 1h entries check that
  // the interval stays there.
  const Duration expected[] = {30s, 60s, 120s, 240s, 480s, 960s, 1920s, 1h, 1h, 1h};
  for (double r : {0.0, 0.5, 0.999999999}) {
    ExponentialBackoff b(setupRetryTickerOpts(), [r] { return r; });
    for (Duration c : expected) {
      EXPECT_EQ(b.Current(), c);
      Duration d = b.Next();
      EXPECT_GE(d, c / 2) << "r=" << r;
      EXPECT_LE(d, c + c / 2) << "r=" << r;
      if (r == 0.0) {
        EXPECT_EQ(d, c / 2);
      }
      if (r == 0.5) {
        // The extra nanosecond in Next adds half a nanosecond at r = 0.5, hence a tolerance
        // instead of equality.
        EXPECT_NEAR(static_cast<double>(d.count()), static_cast<double>(c.count()), 1.0);
      }
    }
  }
}

TEST(RetryWithBackoff, RetriesUntilSuccessWithGrowingDelays) {
  FakeClock clock;
  Signal stop;
  int runs = 0;
  std::thread t([&] {
    retryWithDBackoff(
        setupRetryTickerOpts(), [&] { return ++runs < 4 ? Error::New("socket busy") : Error(); }, stop, clock,
        [] { return 0.5; });
  });
  for (size_t i = 1; i <= 3; ++i) {
    // Wait for the i-th sleep to begin, then let it run out.
    while (clock.SleepHistory().size() < i || clock.Sleepers() == 0) std::this_thread::yield();
    // Two hours exceeds the longest delay expected here, 120 s, so one step always ends the sleep.
    clock.Advance(2h);
  }
  t.join();
  EXPECT_EQ(runs, 4);
  auto h = clock.SleepHistory();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_NEAR(std::chrono::duration<double>(h[0]).count(), 30, 1e-6);
  EXPECT_NEAR(std::chrono::duration<double>(h[1]).count(), 60, 1e-6);
  EXPECT_NEAR(std::chrono::duration<double>(h[2]).count(), 120, 1e-6);
}

TEST(RetryWithBackoff, StopEndsTheWait) {
  FakeClock clock;
  Signal stop;
  int runs = 0;
  std::thread t([&] {
    retryWithDBackoff(setupRetryTickerOpts(), [&] { return ++runs, Error::New("fail"); }, stop, clock);
  });
  // Raising stop only once the runner sleeps proves that it interrupts a wait, and fixes the run
  // count at 1.
  clock.WaitForSleepers(1);
  stop.Raise();
  t.join();
  EXPECT_EQ(runs, 1);
}

TEST(RunEvery, FirstRunAfterOnePeriodAndStopEnds) {
  FakeClock clock;
  Signal stop;
  // Atomic because the test reads it while the runner's thread is still alive.
  std::atomic<int> runs{0};
  std::thread t([&] { runEvery([&] { ++runs; }, 15min, stop, clock); });
  for (size_t i = 1; i <= 2; ++i) {
    while (clock.SleepHistory().size() < i || clock.Sleepers() == 0) std::this_thread::yield();
    // At the start of the i-th sleep only i - 1 runs are done, which shows that the wait comes
    // first.
    EXPECT_EQ(runs.load(), static_cast<int>(i) - 1);
    clock.Advance(15min);
  }
  while (clock.SleepHistory().size() < 3 || clock.Sleepers() == 0) std::this_thread::yield();
  stop.Raise();
  t.join();
  EXPECT_EQ(runs.load(), 2);
  for (Duration d : clock.SleepHistory()) EXPECT_EQ(d, Duration(15min));
}

TEST(WaitForSocketSetup, EitherSignalEndsTheWait) {
  Signal ready, stop;
  stop.Raise();
  waitForSocketSetup(ready, stop);
  Signal ready2, stop2;
  ready2.Raise();
  waitForSocketSetup(ready2, stop2);
  SUCCEED();
}

}  // namespace
}  // namespace evr::eventrelay
