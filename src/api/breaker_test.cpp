/*
 * Drives the breaker through its states with a fake clock, so a minute of waiting takes no real
 * time. The first test follows one breaker from closed to open, through a failed and a successful
 * trial, and back to closed. The second uses a thread and two signals to hold a trial in progress
 * while another call arrives. Both check whether the function was run at all, not just which error
 * came back.
 */
#include "api/breaker.h"

#include <thread>

#include <gtest/gtest.h>

namespace evr::api {
namespace {

using State = CircuitBreaker::State;

TEST(CircuitBreaker, OpensAtTheThirdFailureAndRecoversThroughOneTrial) {
  FakeClock clock;
  CircuitBreaker cb("CorrelationAPIBreaker", clock);
  int calls = 0;
  auto fail = [&] {
    ++calls;
    return Error::New("boom");
  };
  auto ok = [&] {
    ++calls;
    return Error();
  };

  // A success resets the run of failures; counts never expire while closed.
  EXPECT_TRUE(cb.Execute(fail));
  EXPECT_TRUE(cb.Execute(fail));
  EXPECT_FALSE(cb.Execute(ok));
  // The run of failures is 0 here. Two more raise it to 2, which is not above the limit, and the
  // next makes 3 and opens the breaker.
  clock.Advance(std::chrono::hours(5));
  EXPECT_TRUE(cb.Execute(fail));
  EXPECT_TRUE(cb.Execute(fail));
  EXPECT_EQ(cb.CurrentState(), State::kClosed);
  EXPECT_EQ(cb.Execute(fail).Message(), "boom");
  EXPECT_EQ(cb.CurrentState(), State::kOpen);
  EXPECT_EQ(calls, 6);

  // Open: refused without a call for 60 s.
  Error refused = cb.Execute(ok);
  EXPECT_TRUE(refused.Is(ErrOpenState));
  EXPECT_EQ(refused.Message(), "circuit breaker is open");
  clock.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(cb.Execute(ok).Is(ErrOpenState));
  EXPECT_EQ(calls, 6);

  // Half-open: a failed trial opens it for another 60 s.
  clock.Advance(std::chrono::seconds(1));
  // 59 and 1 seconds add up to exactly the open time, so this also pins that the end itself
  // already counts as expired.
  EXPECT_EQ(cb.CurrentState(), State::kHalfOpen);
  EXPECT_TRUE(cb.Execute(fail));
  EXPECT_EQ(cb.CurrentState(), State::kOpen);
  clock.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(cb.Execute(ok).Is(ErrOpenState));
  // The new 60 seconds run from the failed trial, in two halves of 30.
  clock.Advance(std::chrono::seconds(30));

  // A successful trial closes it with fresh counts: two failures don't open it.
  EXPECT_FALSE(cb.Execute(ok));
  EXPECT_EQ(cb.CurrentState(), State::kClosed);
  EXPECT_TRUE(cb.Execute(fail));
  EXPECT_TRUE(cb.Execute(fail));
  EXPECT_EQ(cb.CurrentState(), State::kClosed);
  EXPECT_EQ(cb.CurrentCounts().consecutive_failures, 2u);
}

TEST(CircuitBreaker, HalfOpenLetsExactlyOneCallThrough) {
  FakeClock clock;
  CircuitBreaker cb("b", clock);
  for (int i = 0; i < 3; ++i) (void)cb.Execute([] { return Error::New("x"); });
  clock.Advance(std::chrono::seconds(60));

  Signal entered, release;
  std::thread trial([&] {
    EXPECT_FALSE(cb.Execute([&] {
      entered.Raise();
      release.Wait();
      return Error();
    }));
  });
  // Without this wait the main thread could get in first and become the trial itself.
  entered.Wait();
  bool ran = false;
  Error second = cb.Execute([&] {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(second.Is(ErrTooManyRequests));
  EXPECT_EQ(second.Message(), "too many requests");
  EXPECT_FALSE(ran);
  release.Raise();
  // The result is recorded after the function returns, so the state is certain only once the
  // thread has ended.
  trial.join();
  EXPECT_EQ(cb.CurrentState(), State::kClosed);
}

}  // namespace
}  // namespace evr::api
