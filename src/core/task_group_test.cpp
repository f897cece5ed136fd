#include "core/task_group.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "core/child_process_test.h"
#include "core/fault.h"
#include "core/signal.h"

namespace evr {
namespace {

using namespace std::chrono_literals;

// Raises s when the calling thread ends, after all its function did.
void RaiseAtThreadExit(Signal& s) {
  struct AtExit {
    Signal* s = nullptr;
    ~AtExit() {
      if (s != nullptr) s->Raise();
    }
  };
  thread_local AtExit at_exit;
  at_exit.s = &s;
}

// The task started first fails last: it waits until the other task's thread
// has ended, and with it the group's taking of that task's error.
TEST(TaskGroup, WaitJoinsAllAndGivesTheFirstError) {
  TaskGroup g;
  Signal first_gone;
  std::atomic<int> ran{0};
  g.Go([&] {
    first_gone.Wait();
    ++ran;
    return Error::New("second failed");
  });
  g.Go([&] {
    RaiseAtThreadExit(first_gone);
    ++ran;
    return Error::New("first failed");
  });
  EXPECT_EQ(g.Wait().Message(), "first failed");
  EXPECT_EQ(ran.load(), 2);
}

TEST(ThreadSet, ReapJoinsOnlyEndedJobsAndJoinWaitsForTheRest) {
  ThreadSet set;
  Signal release;
  std::atomic<int> finished{0};
  set.Go([&] {
    release.WaitFor(10s);
    ++finished;
  });
  set.Go([&] { ++finished; });
  for (auto end = std::chrono::steady_clock::now() + 10s;
       set.Running() != 1 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(set.Running(), 1u);
  set.Reap();  // joins the ended job at once, leaves the held one
  EXPECT_EQ(set.Held(), 1u);
  EXPECT_EQ(finished.load(), 1);
  release.Raise();
  set.Join();
  EXPECT_EQ(set.Held(), 0u);
  EXPECT_EQ(finished.load(), 2);
}

// A job that faults is marked ended before fault capture sees the fault. A
// handler may end the process; one that returns leaves the fault to end it
// all the same (std::terminate), as a fault of any task does.
TEST(ThreadSet, AFaultingJobIsMarkedEndedThenGoesThroughFaultCapture) {
  const struct {
    bool handler_returns;
    int signal;  // that ends the process, or 0
    int code;    // the exit status otherwise
  } cases[] = {{false, 0, 9}, {true, SIGABRT, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler_returns ? "handler returns" : "handler exits");
    testing::ChildResult r = testing::RunCaptured([&c] {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ThreadSet set;
      Signal looked;
      SetFaultHandler([&](std::exception_ptr) {
        std::fprintf(stderr, "running in handler: %zu\n", set.Running());
        looked.Raise();
        if (!c.handler_returns) ::_exit(9);
      });
      set.Go([] { throw Fault("job fault"); });
      looked.WaitFor(10s);
      set.Join();
      std::fprintf(stderr, "joined\n");
    });
    if (c.signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.signal) << r.status << "\n" << r.err;
      EXPECT_NE(r.err.find("job fault"), std::string::npos) << r.err;
    } else {
      EXPECT_TRUE(r.Exited(c.code)) << r.status << "\n" << r.err;
    }
    EXPECT_NE(r.err.find("running in handler: 0\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("joined"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace evr
