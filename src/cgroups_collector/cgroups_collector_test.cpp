/*
 * Drives the accounting worker from start to shutdown on a fake clock, and the daemon's task with
 * its default clock, all below temporary directories. The fixture lays out cgroup hierarchies as
 * plain files, runs Worker on its own thread and moves time by hand. The clock's sleep history is
 * the handshake between the two threads: a new sleep means the worker has finished what was due.
 * Results are read from the recording sender's payloads, the store's files and the process
 * counters. A test calls Start first, then Tick, and the worker must be joined before the fixture
 * goes away.
 */
#include "cgroups_collector/cgroups_collector.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cgroups_collector/counters.h"
#include "cgroups_collector/message/message.h"
#include "cgroups_collector/test_util_test.h"
#include "utils/log_capture_test.h"

namespace evr::cgroups_collector {
namespace {

using namespace std::chrono_literals;
using evr::testing::LogCapture;
using testing::RecordingSender;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// True means that the whole frame was written to the socket, not that the server has recorded it;
// the tests look for that later, in a counter or a payload.
bool SendFrame(const std::string& path, const std::string& slice, int64_t ns) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address is zeroed and one byte is left over, so the path stays terminated; a longer path
  // would be cut and name another socket.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    std::string f = *message::EncodeFrame(slice, ns);
    // A short write counts as a failure, since the server would be left with part of a frame.
    ok = ::write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size());
  }
  ::close(fd);
  return ok;
}

// Polls on the real steady clock even when the worker runs on a fake one, because the worker's
// thread needs real time to get its work done.
template <class Pred>
bool Eventually(Pred p, std::chrono::milliseconds limit = 10000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the deadline, so a condition that came true during the last sleep still
  // counts.
  return p();
}

// The worker on a fake clock over hierarchies laid out as files: one group
// with one process, counted in memory and blkio (PIDs 2).
class WorkerTest : public ::testing::Test {
 protected:
  // Returns once the worker sleeps for the first time. Time moved before that could pass unseen by
  // timers not yet set.
  void Start(const std::string& socketPath) {
    std::vector<Hierarchy> hier;
    // cpuacct is named but gets no directory, so the group is found in memory and blkio alone.
    for (const char* h : {"cpuacct", "memory", "blkio"}) hier.push_back({h, d.str() + "/cg/" + h});
    for (const char* h : {"memory", "blkio"}) WriteFile(d.str() + "/cg/" + h + "/Rampart.slice/cgroup.procs", "1\n");
    ContextOptions o;
    o.clock = &clock;
    o.v1lib = NewCgroupV1Lib(hier);
    // A fixed mode picks the v1 collector whatever the host running the test has mounted.
    o.mode = [] { return utils::CgroupMode::kLegacy; };
    o.server.drainGrace = 200ms;
    ctx = NewContext(&cache, sender, root, 10s, 60s, 120s, socketPath, mainSliceUnits, o);
    worker = std::thread([this] { ctx->Worker(stop); });
    ASSERT_TRUE(Eventually([&] { return clock.SleepHistory().size() == 1; }));
  }
  // Moves the fake time on by d and waits until the worker sleeps again.
  void Tick(Duration d) {
    // The count is taken before the clock moves; taken afterwards, it might already include the
    // new sleep, and the wait would run into its limit.
    size_t n = clock.SleepHistory().size();
    clock.Advance(d);
    ASSERT_TRUE(Eventually([&] { return clock.SleepHistory().size() > n; }));
  }
  // May run again from TearDown after a test has joined the worker itself, hence the check for
  // joinable.
  void Stop() {
    stop.Raise();
    if (worker.joinable()) worker.join();
  }
  // The thread uses the members below and must be joined before they are destroyed; destroying a
  // joinable std::thread ends the program.
  void TearDown() override { Stop(); }
  // Gives the first row that matches, or a null value when there is none.
  nlohmann::json Row(const std::string& payload, const std::string& slice, const std::string& metric) {
    for (const auto& r : nlohmann::json::parse(payload)) {
      if (r["slice"] == slice && r["metric"] == metric) return r;
    }
    return {};
  }

  // The order matters: root and sock are built from d, and ctx is destroyed before the clock,
  // sender and cache it was given.
  TempDir d;
  std::string root = d.str() + "/var/lib/eventrelay/";
  std::string sock = d.str() + "/run/time.sock";
  FakeClock clock{SysTime(std::chrono::seconds(1734190000))};
  RecordingSender sender;
  Cache cache;
  Signal stop;
  std::unique_ptr<CgroupContext> ctx;
  std::thread worker;
};

TEST_F(WorkerTest, CollectsSavesReportsAndShutsDownInOrder) {
  // The counters belong to the process and carry over from other tests, so the checks compare
  // against the values at the start.
  AccountingCounters& n = ProcessCounters();
  const uint64_t collects = n.CollectPasses, saves = n.SavePasses, reports = n.ReportPasses;
  const uint64_t frames = n.FramesRecorded;
  Start(sock);
  EXPECT_TRUE(fs::is_directory(root));
  for (int i = 0; i < 6; ++i) Tick(10s);  // 6 passes; the save at 60 s is served first
  EXPECT_EQ(n.CollectPasses, collects + 6);
  EXPECT_EQ(n.SavePasses, saves + 1);
  EXPECT_EQ(n.ReportPasses, reports);
  auto files = testing::ListFiles(root);
  EXPECT_EQ(std::count(files.begin(), files.end(), "%2FRampart.slice%2F/PIDs/report.1734190060.csv"), 1)
      << "the save at 60 s";
  for (int i = 0; i < 6; ++i) Tick(10s);  // report due at 120 s: saved, reported, removed
  ASSERT_TRUE(Eventually([&] { return sender.Calls().size() == 1; }));
  EXPECT_EQ(n.ReportPasses, reports + 1);
  EXPECT_FALSE(fs::exists(root)) << "the report deletes the store";
  auto pids = Row(sender.Calls()[0].payload, "/Rampart.slice/", "PIDs");
  ASSERT_FALSE(pids.is_null()) << sender.Calls()[0].payload;
  EXPECT_EQ(pids["measurements"], 11) << "the passes at 10..110 s; the one due at 120 s comes after the report";
  EXPECT_EQ(pids["mean"], 2);
  EXPECT_EQ(pids["timestamp_from"], 1734190010);
  // The row ends at the report's time, 120 s after the start, not at the last measurement at 110
  // s; it begins with the first pass at 10 s.
  EXPECT_EQ(pids["timestamp_to"], 1734190120);

  Tick(10s);
  ASSERT_TRUE(SendFrame(sock, "Rampart.slice", 1500000000));
  stop.Raise();
  // Gives the worker time to see the stop, yet stays well inside the 200 ms drain grace.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(SendFrame(sock, "Tessera.slice", 42)) << "accepted within the drain grace";
  worker.join();

  ASSERT_EQ(sender.Calls().size(), 2u) << "the shutdown reports once more";
  EXPECT_EQ(n.ReportPasses, reports + 2);
  EXPECT_EQ(n.FramesRecorded, frames + 2);
  const std::string last = sender.Calls()[1].payload;
  // Frames keep the slice name as sent, while groups found in the hierarchies have slashes around
  // theirs. One frame per slice makes the mean equal to the value sent.
  EXPECT_EQ(Row(last, "Rampart.slice", "ExecutionTime")["mean"], 1500000000);
  EXPECT_EQ(Row(last, "Tessera.slice", "ExecutionTime")["mean"], 42);
  // The passes at 120 s, just after the first report, and at 130 s.
  EXPECT_EQ(Row(last, "/Rampart.slice/", "PIDs")["measurements"], 2);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
}

// Steps of the wall clock (NTP at boot, an administrator) move no timer: a
// step back does not hold the next pass up for the length of the step, a
// step forward fires no save or report early.
TEST_F(WorkerTest, WallClockStepsMoveNoTimer) {
  Start(sock);
  // A timer on wall time would now wait an hour longer, and the next Tick would fail at its limit.
  clock.Set(clock.Now() - 1h);
  Tick(10s);  // the pass due 10 s after start comes 10 s after start
  // Two days on is past both the save and the report interval on the wall clock, though only 10 s
  // have gone by.
  clock.Set(clock.Now() + 48h);
  Tick(10s);
  EXPECT_TRUE(testing::ListFiles(root).empty()) << "no save before 60 s";
  EXPECT_TRUE(sender.Calls().empty()) << "no report before 120 s";
  for (int i = 0; i < 10; ++i) Tick(10s);  // 120 s: the report
  ASSERT_TRUE(Eventually([&] { return sender.Calls().size() == 1; }));
  auto pids = Row(sender.Calls()[0].payload, "/Rampart.slice/", "PIDs");
  EXPECT_EQ(pids["measurements"], 11) << sender.Calls()[0].payload;
}

TEST_F(WorkerTest, RunsWithoutTheSocket) {
  // A regular file stands where the socket's directory would go, so creating that directory fails
  // even for root.
  WriteFile(d.str() + "/file", "x");
  LogCapture logs;
  Start(d.str() + "/file/time.sock");
  EXPECT_TRUE(logs.HasPrefix("failed to initialize unix server: failed to create socket directory: ")) << logs.Dump();
  EXPECT_EQ(ctx->unixServer_, nullptr);
  for (int i = 0; i < 12; ++i) Tick(10s);
  ASSERT_TRUE(Eventually([&] { return sender.Calls().size() == 1; }));
  Stop();
  // One report at 120 s and one from the shutdown.
  EXPECT_EQ(sender.Calls().size(), 2u);
  EXPECT_FALSE(fs::exists(root));
}

TEST(RunAccountingTask, ResolvesPathsBelowTheRootAndStopsCleanly) {
  TempDir d;
  ::setenv("EVENTRELAY_ROOT", d.str().c_str(), 1);
  RecordingSender sender;
  Signal stop, ready;
  LogCapture logs;
  Error result;
  // The default intervals of 10 s, 1 h and 24 h outlast the test, so a payload can come only from
  // the report at shutdown. The result is read after the join, which keeps the two threads apart.
  std::thread t([&] { result = RunAccountingTask({}, sender, [&] { ready.Raise(); }, stop); });
  ASSERT_TRUE(ready.WaitFor(5s));
  const std::string sock = d.str() + "/var/run/castellan-eventrelay/time.sock";
  EXPECT_TRUE(Eventually([&] { return fs::exists(d.str() + "/var/lib/eventrelay"); }));
  EXPECT_TRUE(SendFrame(sock, "Rampart.slice", 1500000000));
  stop.Raise();
  t.join();
  ::unsetenv("EVENTRELAY_ROOT");
  EXPECT_FALSE(result) << result.Message();
  EXPECT_TRUE(logs.Has(logger::Level::Info, "Starting cgroups accounting stats"));
  EXPECT_FALSE(fs::exists(d.str() + "/var/lib/eventrelay"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  bool sent = false;
  for (const auto& c : sender.Calls()) sent = sent || c.payload.find("\"ExecutionTime\"") != std::string::npos;
  EXPECT_TRUE(sent);

}

// A non-positive interval is said at once (the task's error would surface
// only when the task group is joined at shutdown); accounting does not run.
TEST(RunAccountingTask, NonPositiveIntervalsAreLoggedWhenRefused) {
  TempDir d;
  ::setenv("EVENTRELAY_ROOT", d.str().c_str(), 1);
  struct Case {
    AccountingOptions opts;
    std::string want;
  } cases[] = {
      {{10s, 0s, 24h}, "cgroup accounting intervals must be positive: collect 10s, save 0s, report 24h0m0s"},
      {{-1s, 1h, 24h}, "cgroup accounting intervals must be positive: collect -1s, save 1h0m0s, report 24h0m0s"},
      {{10s, 1h, -5ms}, "cgroup accounting intervals must be positive: collect 10s, save 1h0m0s, report -5ms"},
  };
  for (const auto& c : cases) {
    RecordingSender sender;
    Signal stop, ready;
    LogCapture logs;
    // Runs on the test's own thread: a refusal returns at once, while an accepted interval would
    // block here, as stop is not raised.
    Error err = RunAccountingTask(c.opts, sender, [&] { ready.Raise(); }, stop);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(ready.Raised());
    EXPECT_TRUE(logs.Has(logger::Level::Error, c.want)) << logs.Dump();
    // The refusal comes before the socket is set up.
    EXPECT_FALSE(fs::exists(d.str() + "/var/run/castellan-eventrelay/time.sock"));
  }
  ::unsetenv("EVENTRELAY_ROOT");
}

}  // namespace
}  // namespace evr::cgroups_collector
