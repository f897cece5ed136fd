/*
 * Checks Signal, OnceRaiser and TaskGroup with real threads and short sleeps. The signals and
 * counters are locals captured by reference, so helper threads are joined before a test returns.
 * In the WaitAny test the result holds whether the raise comes before or during the wait.
 */
#include "core/signal.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/task_group.h"

namespace evr {
namespace {

using namespace std::chrono_literals;

TEST(Signal, RaisedOnceAndWaitsReturn) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(1ms));
  EXPECT_TRUE(s.Raise());
  EXPECT_FALSE(s.Raise());
  EXPECT_TRUE(s.Raised());
  s.Wait();
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(Signal, WaitAnyReturnsTheRaisedOne) {
  Signal a, b;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    b.Raise();
  });
  EXPECT_EQ(Signal::WaitAny({&a, &b}), 1u);
  t.join();
  a.Raise();
  // b was raised first, yet index 0 is expected: with several raised, list order decides.
  EXPECT_EQ(Signal::WaitAny({&a, &b}), 0u);
}

TEST(Signal, SubscriptionRunsOnRaiseAndNotAfterRelease) {
  Signal s;
  int calls = 0;
  {
    auto sub = s.OnRaise([&] { ++calls; });
  }
  auto sub = s.OnRaise([&] { calls += 10; });
  s.Raise();
  EXPECT_EQ(calls, 10);
  auto late = s.OnRaise([&] { calls += 100; });  // already raised: runs at once
  EXPECT_EQ(calls, 110);
}

TEST(OnceRaiser, SecondRaiseIsHarmless) {
  Signal s;
  OnceRaiser r(s);
  r();
  r();
  EXPECT_TRUE(s.Raised());
}

TEST(TaskGroup, WaitJoinsAllAndReturnsFirstError) {
  TaskGroup g;
  std::atomic<int> done{0};
  g.Go([&] {
    // Delays the task started first, so that "early" can only win by finishing first.
    std::this_thread::sleep_for(20ms);
    ++done;
    return Error::New("late");
  });
  g.Go([&] {
    ++done;
    return Error::New("early");
  });
  g.Go([&] {
    ++done;
    return Error();
  });
  Error err = g.Wait();
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(err.Message(), "early");
}

}  // namespace
}  // namespace evr
