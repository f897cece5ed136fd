#include "core/fault.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/child_process_test.h"
#include "core/error.h"

namespace evr {

std::string LogSiteForQuickStack(int skip, int max);

// Exported (the test links with exported symbols), so the dynamic symbol
// table names it.
[[gnu::noinline]] std::string LogSiteForQuickStack(int skip, int max) {
  std::string s = QuickStack(skip, max);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return s;
}

namespace {

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl - pos));
    pos = nl == std::string::npos ? s.size() : nl + 1;
  }
  return out;
}

TEST(QuickStack, NamesExportedFramesAndGivesObjectOffsets) {
  std::string s = LogSiteForQuickStack(0, 32);
  auto lines = Lines(s);
  ASSERT_GE(lines.size(), 4u) << s;
  ASSERT_EQ(lines.size() % 2, 0u) << s;
  // Innermost first: the caller of QuickStack.
  EXPECT_NE(lines[0].find("LogSiteForQuickStack"), std::string::npos) << s;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const std::string self(exe, static_cast<size_t>(n));
  EXPECT_EQ(lines[1].rfind("\t" + self + "+0x", 0), 0u) << lines[1];
  for (size_t i = 1; i < lines.size(); i += 2) {
    ASSERT_FALSE(lines[i].empty());
    EXPECT_EQ(lines[i][0], '\t') << s;
  }
}

TEST(QuickStack, SkipsAndLimitsFrames) {
  auto all = Lines(LogSiteForQuickStack(0, 32));
  auto skipped = Lines(LogSiteForQuickStack(1, 32));
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(skipped.size(), all.size() - 2);
  EXPECT_EQ(skipped[0], all[2]);
  EXPECT_EQ(Lines(LogSiteForQuickStack(0, 2)).size(), 4u);
  EXPECT_EQ(QuickStack(0, 0), "");
}


// The fault-capture seam: whatever handler start-up installed sees a fault
// that escapes a task body, on the faulting thread, and the fault goes on
// unless the handler ends the process.
class FaultSeam : public ::testing::Test {
 protected:
  void TearDown() override { SetFaultHandler(nullptr); }
};

TEST_F(FaultSeam, WithoutHandlerResultsAndFaultsPassThrough) {
  EXPECT_EQ(RunGuarded([] { return Error::New("plain"); }).Message(), "plain");
  EXPECT_EQ(RunGuarded([] { return 42; }), 42);
  EXPECT_THROW(RunGuarded([] { throw Fault("no handler"); }), Fault);
  EXPECT_THROW(RunGuarded([]() -> Error { throw std::out_of_range("index"); }), std::out_of_range);
}

TEST_F(FaultSeam, HandlerSeesTheFaultOnItsThreadAndTheFaultGoesOn) {
  std::string seen;
  std::thread::id seen_on;
  SetFaultHandler([&](std::exception_ptr fault) {
    seen_on = std::this_thread::get_id();
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      seen = e.what();
    }
  });
  std::thread::id task_id;
  bool rethrown = false;
  std::thread t([&] {
    task_id = std::this_thread::get_id();
    try {
      RunGuarded([] { throw Fault("task fault"); });
    } catch (const Fault& f) {
      rethrown = std::string(f.what()) == "task fault";
    }
  });
  t.join();
  EXPECT_EQ(seen, "task fault");
  EXPECT_EQ(seen_on, task_id);
  EXPECT_TRUE(rethrown);

  // A thread that catches on its own hands the fault on the same way.
  seen.clear();
  try {
    try {
      throw std::runtime_error("caught here");
    } catch (...) {
      CaptureFault(std::current_exception());
    }
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "caught here");
  }
  EXPECT_EQ(seen, "caught here");

  // Bodies that do not fault never reach the handler.
  seen.clear();
  EXPECT_EQ(RunGuarded([] { return Error(); }).Message(), "");
  EXPECT_EQ(seen, "");
}

TEST_F(FaultSeam, HandlerMayEndTheProcess) {
  int status = testing::RunInChild([] {
    SetFaultHandler([](std::exception_ptr) { ::_exit(7); });
    std::thread t([] { RunGuarded([] { throw Fault("ends it"); }); });
    t.join();
    return 0;
  });
  EXPECT_EQ(status, 7);
}

}  // namespace
}  // namespace evr
