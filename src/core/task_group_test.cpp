#include "core/task_group.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/child_process_test.h"
#include "core/fault.h"
#include "core/signal.h"

namespace evr {
namespace {

TEST(TaskGroup, WaitJoinsAllAndGivesTheFirstError) {
  TaskGroup g;
  Signal release;
  std::atomic<int> ran{0};
  g.Go([&] {
    release.Wait();
    ++ran;
    return Error();
  });
  g.Go([&] {
    ++ran;
    return Error::New("second failed");
  });
  release.Raise();
  EXPECT_EQ(g.Wait().Message(), "second failed");
  EXPECT_EQ(ran.load(), 2);
}

TEST(ThreadSet, ReapJoinsOnlyEndedJobsAndJoinWaitsForTheRest) {
  ThreadSet set;
  Signal release, ended;
  std::atomic<int> finished{0};
  set.Go([&] {
    release.Wait();
    ++finished;
  });
  set.Go([&] {
    ++finished;
    ended.Raise();
  });
  ASSERT_TRUE(ended.WaitFor(std::chrono::seconds(10)));
  set.Reap();  // must not wait for the held job
  EXPECT_EQ(finished.load(), 1);
  release.Raise();
  set.Join();
  EXPECT_EQ(finished.load(), 2);
}

// A job that faults is marked ended before fault capture sees the fault, so
// a handler that ends the process finds nothing left to wait for.
TEST(ThreadSet, AFaultingJobGoesThroughFaultCapture) {
  int status = testing::RunInChild([] {
    SetFaultHandler([](std::exception_ptr) { ::_exit(9); });
    ThreadSet set;
    set.Go([] { throw Fault("job fault"); });
    set.Join();
    return 0;
  });
  EXPECT_EQ(status, 9);
}

}  // namespace
}  // namespace evr
