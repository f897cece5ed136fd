#include "cgroups_collector/cgroupv2.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "api/sender.h"
#include "cgroups_collector/cgroup_test_util_test.h"
#include "cgroups_collector/cgroupfs.h"
#include "cgroups_collector/cgroups_collector.h"
#include "cgroups_collector/test_util_test.h"
#include "utils/log_capture_test.h"

namespace evr::cgroups_collector {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSender;
using testing::TempDir;
using testing::WriteFile;
using evr::testing::LogCapture;

TEST(SlicePath, SystemdNesting) {
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {
      {"a-b-c.slice", "a.slice/a-b.slice/a-b-c.slice"},
      {"Rampart.slice", "Rampart.slice"},
      {"Rampart-web.slice", "Rampart.slice/Rampart-web.slice"},
      {"foo.service", "foo.service"},
      {"foo-bar.service", "foo-bar.service"},
  };
  for (const auto& c : cases) EXPECT_EQ(SlicePath(c.name), c.path) << c.name;
}

TEST(NewStats, RatesAndCounterReset) {
  const MonoTime t0{std::chrono::seconds(1000)};
  TimeInterval P{t0, t0 + 1s};
  TimeInterval C{t0 + 10s, t0 + 11s};
  // 9e9 ns of CPU over spans of 11 s (longest) and 9 s (shortest).
  Stats s = CPUStatsTemplate.NewStats(1000000000, P, 10000000000, C);
  EXPECT_DOUBLE_EQ(s.Min, 9e9 / 11e9);
  EXPECT_DOUBLE_EQ(s.Max, 9e9 / 9e9);
  EXPECT_EQ(s.Prev, 1000000000u);
  EXPECT_EQ(s.Curr, 10000000000u);
  // A counter that went down: delta is the current counter.
  Stats r = IoStatsTemplate.NewStats(5000, P, 900, C);
  EXPECT_DOUBLE_EQ(r.Min, 900 / 11e9 * 1e9);
  EXPECT_DOUBLE_EQ(r.Max, 900 / 9e9 * 1e9);
  EXPECT_EQ(Stats{}.String(), "Stats{Min: 0.000000, Max: 0.000000, Current: 0, Previous: 0}");
  // Passes that are not apart give no rate, not an infinity (which no JSON
  // payload can carry).
  TimeInterval same{t0, t0};
  Stats z = CPUStatsTemplate.NewStats(1000, same, 5000, same);
  EXPECT_EQ(z.Min, 0);
  EXPECT_EQ(z.Max, 0);
  Stats touching = CPUStatsTemplate.NewStats(1000, P, 5000, TimeInterval{t0 + 1s, t0 + 2s});
  EXPECT_DOUBLE_EQ(touching.Min, 4000 / 2e9);
  EXPECT_EQ(touching.Max, 0) << "C.Before == P.After";
}

TEST(ReadV2Stat, FilesAndFallbacks) {
  TempDir d;
  std::string g = d.str();
  WriteFile(g + "/cpu.stat", "usage_usec 300\nuser_usec 200\nsystem_usec 100\nnr_periods 0\n");
  WriteFile(g + "/memory.stat", "anon 1\nfile_mapped 2\nkernel_stack 3\ninactive_anon 4\nactive_anon 5\n"
                                "inactive_file 6\nactive_file 7\n");
  WriteFile(g + "/memory.current", "100\n");
  WriteFile(g + "/memory.peak", "200\n");
  WriteFile(g + "/memory.swap.current", "max\n");  // unreadable as a number: 0
  WriteFile(g + "/memory.events", "low 0\nhigh 0\n");
  WriteFile(g + "/io.stat", "8:0 rbytes=10 wbytes=20 rios=1 wios=2 dbytes=0 dios=0\n"
                            "253:3 rbytes=5 wbytes=5 rios=1 wios=1 dbytes=0 dios=0\n");
  V2Stat st;
  std::string buf;
  ASSERT_FALSE(ReadV2Stat(g, st, buf));
  EXPECT_EQ(st.UsageUsec, 300u);
  EXPECT_EQ(st.UserUsec, 200u);
  EXPECT_EQ(st.SystemUsec, 100u);
  EXPECT_EQ(st.Memory.Usage, 100u);
  EXPECT_EQ(st.Memory.MaxUsage, 200u);
  EXPECT_EQ(st.Memory.SwapUsage, 0u);
  EXPECT_EQ(st.Memory.KernelStack, 3u);
  EXPECT_EQ(st.Memory.FileMapped, 2u);
  EXPECT_EQ(st.Memory.ActiveFile, 7u);
  EXPECT_EQ(st.IoMajor, 261u);
  EXPECT_EQ(st.IoMinor, 3u);
  EXPECT_EQ(st.IoRbytes, 15u);
  EXPECT_EQ(st.IoWbytes, 25u);
  EXPECT_EQ(st.IoRios, 2u);
  EXPECT_EQ(st.IoWios, 3u);

  // Without memory.stat the single-number files are not used.
  std::filesystem::remove(g + "/memory.stat");
  ASSERT_FALSE(ReadV2Stat(g, st, buf));
  EXPECT_EQ(st.Memory.Usage, 0u);
  // A present but broken cpu.stat or memory.events fails the read.
  WriteFile(g + "/memory.events", "low x\n");
  EXPECT_TRUE(ReadV2Stat(g, st, buf));
  WriteFile(g + "/memory.events", "low 0\n");
  WriteFile(g + "/cpu.stat", "usage_usec lots\n");
  EXPECT_TRUE(ReadV2Stat(g, st, buf));
  // A directory that does not exist reads as zeros.
  ASSERT_FALSE(ReadV2Stat(g + "/nope", st, buf));
  EXPECT_EQ(st.UsageUsec, 0u);
}

// A v2 hierarchy laid out as plain directories with the kernel's files.
class V2Files : public ::testing::Test {
 protected:
  void SetUp() override {
    opts.v2lib = NewCgroupV2Lib(root);
    opts.clock = &clock;
  }
  void Usage(const std::string& dir, uint64_t usec) {
    WriteFile(root + "/" + dir + "/cpu.stat", "usage_usec " + std::to_string(usec) + "\nuser_usec 0\nsystem_usec 0\n");
  }
  std::unique_ptr<CgroupContext> Context(std::vector<std::string> mainGroups) {
    return NewContext(&cache, sender, d.str() + "/reports", 10s, 1h, 24h, d.str() + "/sock", std::move(mainGroups),
                      opts);
  }
  TempDir d;
  std::string root = d.str() + "/cg";
  FakeClock clock{SysTime(std::chrono::seconds(1734190000))};
  RecordingSender sender;
  Cache cache;
  ContextOptions opts;
};

// Each group below a slice is read from the directory the walk found, never
// from a top-level directory of the same last name; the keys are the paths.
TEST_F(V2Files, GroupsAreReadWhereTheyWereFound) {
  Usage("Rampart.slice", 1000);
  Usage("Rampart.slice/backup.service", 500);
  Usage("Rampart.slice/Rampart-web.slice", 300);
  Usage("Rampart.slice/Rampart-web.slice/job.scope", 42);
  Usage("backup.service", 999);  // a top-level group with the same last name
  auto ctx = Context({"Rampart.slice"});
  v2Collector c(*ctx, opts.v2lib);
  c.collect();
  std::map<std::string, uint64_t> got;
  for (const auto& [k, g] : c.curr().Stats) got[k] = g.CPU.Total.Curr;
  EXPECT_EQ(got, (std::map<std::string, uint64_t>{{"Rampart.slice", 1000},
                                                  {"/Rampart.slice/backup.service/", 500},
                                                  {"/Rampart.slice/Rampart-web.slice/", 300},
                                                  {"/Rampart.slice/Rampart-web.slice/job.scope/", 42}}));
}

// A watched slice that does not exist hides none of the slices after it.
TEST_F(V2Files, AMissingSliceDoesNotHideTheNext) {
  Usage("Tessera.slice", 7);
  Usage("Tessera.slice/x.service", 5);
  auto ctx = Context({"Rampart.slice", "Tessera.slice"});
  v2Collector c(*ctx, opts.v2lib);
  LogCapture logs;
  auto groups = c.getSubGroupsV2();
  std::vector<std::string> keys;
  for (const auto& [k, h] : groups) keys.push_back(k);
  // The missing slice is still sampled (its files give zeros), as before.
  EXPECT_EQ(keys, (std::vector<std::string>{"/Tessera.slice/x.service/", "Rampart.slice", "Tessera.slice"}));
  EXPECT_EQ(logs.CountAtLeast(logger::Level::Error), 0u) << logs.Dump();
}

// Units that stop while a pass walks the slice (their directories vanish
// between the listing and the descent) take nothing else with them.
TEST_F(V2Files, GroupsVanishingDuringTheWalkAreSkipped) {
  Usage("Rampart.slice/zz.service", 1);
  Usage("Tessera.slice/x.service", 1);
  for (int i = 0; i < 40; ++i) std::filesystem::create_directories(root + "/Rampart.slice/churn/u" + std::to_string(i));
  auto ctx = Context({"Rampart.slice", "Tessera.slice"});
  v2Collector c(*ctx, opts.v2lib);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int n = 0; !done; ++n) {
      const std::string u = root + "/Rampart.slice/churn/u" + std::to_string(n % 40);
      ::rmdir((u + "/sub").c_str());
      ::rmdir(u.c_str());
      ::mkdir(u.c_str(), 0755);
      ::mkdir((u + "/sub").c_str(), 0755);
    }
  });
  LogCapture logs;
  int incomplete = 0;
  for (int pass = 0; pass < 300; ++pass) {
    auto groups = c.getSubGroupsV2();
    if (!groups.count("/Rampart.slice/zz.service/") || !groups.count("/Tessera.slice/x.service/")) ++incomplete;
  }
  done = true;
  churn.join();
  EXPECT_EQ(incomplete, 0) << "passes that lost groups to a vanished directory";
  EXPECT_EQ(logs.CountAtLeast(logger::Level::Error), 0u) << logs.Dump();
}

}  // namespace
}  // namespace evr::cgroups_collector
