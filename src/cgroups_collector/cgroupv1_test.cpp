/*
 * Runs v1 collection against a temporary tree of plain files laid out like the cpuacct, memory and
 * blkio hierarchies, so no real cgroup mount is needed. The fixture writes the files, builds the
 * library over them and creates a context on a fake clock. Its tests then rewrite files, remove
 * directories or move the clock, and drive either the collector or the library directly. What they
 * check is the process counts, the sampled values and rates, the saved series, and whether a
 * condition is logged. Mount table parsing and a library without hierarchies are tested outside
 * the fixture.
 */
#include "cgroups_collector/cgroupv1.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cgroups_collector/cgroup_test_util_test.h"
#include "cgroups_collector/cgroups_collector.h"
#include "cgroups_collector/test_util_test.h"
#include "utils/log_capture_test.h"

namespace evr::cgroups_collector {
namespace {

using namespace std::chrono_literals;
using evr::testing::LogCapture;
using testing::RecordingSender;
using testing::TempDir;
using testing::WriteFile;

// Both the filesystem type and the controller decide. The tmpfs line names blkio and has the same
// mount point as the real blkio line, so the count of three is what shows that it was not taken as
// well.
TEST(KeptHierarchies, FromMountTable) {
  auto h = KeptHierarchies(
      "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,cpu,cpuacct 0 0\n"
      "cgroup /sys/fs/cgroup/memory cgroup rw,relatime,memory 0 0\n"
      "cgroup /sys/fs/cgroup/pids cgroup rw,pids 0 0\n"
      "cgroup /sys/fs/cgroup/systemd cgroup rw,name=systemd 0 0\n"
      "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,relatime 0 0\n"
      "tmpfs /sys/fs/cgroup/blkio tmpfs rw,blkio 0 0\n"
      "cgroup /sys/fs/cgroup/blkio cgroup rw,blkio 0 0\n");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].name, "cpuacct");
  EXPECT_EQ(h[0].mount, "/sys/fs/cgroup/cpu,cpuacct");
  EXPECT_EQ(h[1].name, "memory");
  EXPECT_EQ(h[2].name, "blkio");
  EXPECT_EQ(h[2].mount, "/sys/fs/cgroup/blkio");
  EXPECT_TRUE(KeptHierarchies("cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n").empty());
}

// Hierarchies laid out as plain directories with the kernel's file formats.
class V1Files : public ::testing::Test {
 protected:
  // The service has three pids in each of memory and blkio, and Tessera.slice has one in each. The
  // cpuacct tree gets no cgroup.procs at all, so it adds nothing to the counts. Tessera.slice has
  // no statistics files either, which makes it the case of a group that is listed but has nothing
  // to read.
  void SetUp() override {
    for (const char* h : {"cpuacct", "memory", "blkio"}) hier.push_back({h, d.str() + "/" + h});
    const std::string svc = "/Rampart.slice/backup.service";
    for (const char* h : {"memory", "blkio"}) {
      WriteFile(d.str() + "/" + h + "/Rampart.slice/cgroup.procs", "");
      WriteFile(d.str() + "/" + h + svc + "/cgroup.procs", "101\n102\n103\n");
      WriteFile(d.str() + "/" + h + "/Tessera.slice/cgroup.procs", "7\n");
    }
    std::filesystem::create_directories(d.str() + "/cpuacct" + svc);
    Counters(1000, 250, 50, 100, 200);
    // The plain cache and rss lines differ from their total_ counterparts, so a reader that took
    // the wrong ones would report 1 and 2 instead of 10 and 20.
    WriteFile(d.str() + "/memory" + svc + "/memory.stat",
              "cache 1\nrss 2\ntotal_cache 10\ntotal_rss 20\ntotal_mapped_file 30\ntotal_inactive_anon 40\n"
              "total_active_anon 50\ntotal_inactive_file 60\ntotal_active_file 70\n");
    opts.v1lib = NewCgroupV1Lib(hier);
    opts.clock = &clock;
    ctx = NewContext(&cache, sender, d.str() + "/reports", 10s, 1h, 24h, d.str() + "/sock",
                     {"Rampart.slice", "Tessera.slice"}, opts);
  }
  // Rewrites the CPU and blkio files of the one service, so calling it again between two passes
  // sets the deltas. CPU usage is in nanoseconds, while user and system are in clock ticks.
  void Counters(uint64_t usage, uint64_t userTicks, uint64_t sysTicks, uint64_t read1, uint64_t read2) {
    const std::string svc = d.str() + "/cpuacct/Rampart.slice/backup.service";
    WriteFile(svc + "/cpuacct.usage", std::to_string(usage) + "\n");
    WriteFile(svc + "/cpuacct.stat", "user " + std::to_string(userTicks) + "\nsystem " + std::to_string(sysTicks) + "\n");
    const std::string b = d.str() + "/blkio/Rampart.slice/backup.service";
    // The reads of two devices must be added up. The Discard line and the closing Total without a
    // device are there to be ignored: the expected total is 77, from the 8:16 line, not 12345
    // more.
    WriteFile(b + "/blkio.io_service_bytes_recursive",
              "8:0 Read " + std::to_string(read1) + "\n8:0 Write 5\n8:0 Discard 999\n8:16 Read " +
                  std::to_string(read2) + "\n8:16 Total 77\nTotal 12345\n");
    WriteFile(b + "/blkio.io_serviced_recursive", "Total 0\n");  // no entries: the throttle file is used
    WriteFile(b + "/blkio.throttle.io_serviced", "8:0 Read 3\n8:0 Sync 4\n8:0 Async 5\n");
  }
  // Members are destroyed in reverse order, so ctx, declared last, goes before the clock and cache
  // whose addresses it was given. Keep it last.
  TempDir d;
  std::vector<Hierarchy> hier;
  FakeClock clock{SysTime(std::chrono::seconds(1734190000))};
  RecordingSender sender;
  Cache cache;
  ContextOptions opts;
  std::unique_ptr<CgroupContext> ctx;
};

// A pid is counted once per hierarchy that lists it: three pids in two hierarchies give 6, and the
// single pid of Tessera.slice gives 2.
TEST_F(V1Files, DiscoveryKeysAndProcessCounts) {
  v1Collector c(*ctx, opts.v1lib);
  GroupsProcesses g = c.getSubGroupsV1();
  // Processes are counted in memory and blkio; the slice itself holds none.
  EXPECT_EQ(g, (GroupsProcesses{{"/Rampart.slice/backup.service/", 6}, {"/Tessera.slice/", 2}}));

  // When the first slice is in no hierarchy, the second is still looked at.
  std::filesystem::remove_all(d.str() + "/memory/Rampart.slice");
  std::filesystem::remove_all(d.str() + "/blkio/Rampart.slice");
  std::filesystem::remove_all(d.str() + "/cpuacct/Rampart.slice");
  clock.Advance(11s);  // past the cached handle
  LogCapture logs;
  EXPECT_EQ(c.getSubGroupsV1(), (GroupsProcesses{{"/Tessera.slice/", 2}}));
  EXPECT_EQ(logs.CountAtLeast(logger::Level::Error), 0u) << logs.Dump();
}

// Units that stop while a pass lists the processes (their directories vanish
// between the listing of their parent and the reading of their cgroup.procs)
// take nothing else with them.
TEST_F(V1Files, GroupsVanishingDuringDiscoveryAreSkipped) {
  // Eighty extra directories make the walk long enough to overlap with the churn thread.
  for (const char* h : {"memory", "blkio"}) {
    for (int i = 0; i < 40; ++i) {
      WriteFile(d.str() + "/" + h + "/Rampart.slice/churn/u" + std::to_string(i) + "/cgroup.procs", "5\n");
    }
  }
  v1Collector c(*ctx, opts.v1lib);
  std::atomic<bool> done{false};
  // Cycles through the forty units, removing and recreating each. The unlink has to come first
  // because rmdir fails on a directory that still holds a file.
  std::thread churn([&] {
    for (int n = 0; !done; ++n) {
      for (const char* h : {"memory", "blkio"}) {
        const std::string u = d.str() + "/" + h + "/Rampart.slice/churn/u" + std::to_string(n % 40);
        ::unlink((u + "/cgroup.procs").c_str());
        ::rmdir(u.c_str());
        ::mkdir(u.c_str(), 0755);
        std::ofstream(u + "/cgroup.procs") << "5\n";
      }
    }
  });
  LogCapture logs;
  int incomplete = 0;
  // Bad passes are counted, not asserted on, because leaving the loop early would destroy a
  // joinable thread and end the process. The lookup with [] yields 0 for a lost group, so an
  // absent key counts as incomplete too.
  for (int pass = 0; pass < 300; ++pass) {
    GroupsProcesses g = c.getSubGroupsV1();
    if (g["/Rampart.slice/backup.service/"] != 6 || g["/Tessera.slice/"] != 2) ++incomplete;
  }
  done = true;
  churn.join();
  EXPECT_EQ(incomplete, 0) << "passes that lost groups to a vanished directory";
  EXPECT_EQ(logs.CountAtLeast(logger::Level::Error), 0u) << logs.Dump();
}

// The first pass gives the current values and the second the rates. A tick is 10 ms here, so 250
// ticks read as 2.5e9 ns.
TEST_F(V1Files, ValuesAndRatesOverTwoPasses) {
  v1Collector c(*ctx, opts.v1lib);
  c.collect();
  const std::string key = "/Rampart.slice/backup.service/";
  const GroupStatsV1& g1 = c.curr().Stats.at(key);
  EXPECT_EQ(g1.PIDs, 6);
  EXPECT_EQ(g1.CPU.User.Curr, 2500000000u);
  EXPECT_EQ(g1.CPU.Kernel.Curr, 500000000u);
  EXPECT_EQ(g1.CPU.Total.Curr, 1000u);
  EXPECT_EQ(g1.IO.IoServiceBytesRecursive.Read.Curr, 300u);
  EXPECT_EQ(g1.IO.IoServiceBytesRecursive.Write.Curr, 5u);
  EXPECT_EQ(g1.IO.IoServiceBytesRecursive.Total.Curr, 77u);
  EXPECT_EQ(g1.IO.IoServicedRecursive.Read.Curr, 3u);
  EXPECT_EQ(g1.IO.IoServicedRecursive.Async.Curr, 5u);
  EXPECT_EQ(g1.Memory.TotalRSS, 20u);
  EXPECT_EQ(g1.Memory.TotalCache, 10u);
  EXPECT_EQ(g1.Memory.TotalActiveFile, 70u);

  // Ten seconds pass, and the wall clock is stepped back an hour (an NTP
  // correction): the rates are over the ten seconds all the same.
  clock.Advance(10s);
  clock.Set(clock.Now() - 1h);
  Counters(1000 + 5000000000, 250 + 100, 50, 100 + 1000, 200);
  c.collect();
  // Looked up afresh, since g1 refers into the measurement that the second pass replaced. The fake
  // clock does not move during a pass, so the lower and upper bounds of a rate coincide.
  const GroupStatsV1& g2 = c.curr().Stats.at(key);
  EXPECT_DOUBLE_EQ(g2.CPU.Total.Min, 0.5);   // 5e9 ns over 10 s
  EXPECT_DOUBLE_EQ(g2.CPU.User.Min, 0.1);    // 100 ticks = 1e9 ns
  EXPECT_DOUBLE_EQ(g2.CPU.Kernel.Min, 0);
  EXPECT_DOUBLE_EQ(g2.IO.IoServiceBytesRecursive.Read.Min, 100);  // bytes per second
  EXPECT_DOUBLE_EQ(g2.IO.IoServiceBytesRecursive.Read.Max, 100);

  // Each pass adds one point per series. A rate has no earlier sample to compare with in the first
  // pass and is stored as 0, whereas PIDs and memory are plain values in both.
  auto s = ctx->saving->copyAndClearCgroupSeries();
  auto& m = s[key].seriesMap;
  EXPECT_EQ(m.size(), 24u);
  EXPECT_EQ(m["CpuTotalMin"], (std::vector<double>{0, 0.5}));
  EXPECT_EQ(m["IoServiceBytesRecursiveRead"], (std::vector<double>{0, 100}));
  EXPECT_EQ(m["PIDs"], (std::vector<double>{6, 6}));
  EXPECT_EQ(m["MemoryTotalRSS"], (std::vector<double>{20, 20}));
}

// A tick is worth 1e7 ns. For 20000000000 ticks, multiplying by 1e9 before dividing by 100 would
// pass through 2e19 and wrap, although the result, 2e17, fits. The last count that fits is
// 1844674407370; one more tick exceeds 64 bits and must give UINT64_MAX.
TEST_F(V1Files, ClockTicksBecomeNanosecondsWithoutWrapping) {
  struct Case {
    uint64_t ticks;
    uint64_t ns;
  } cases[] = {
      {250, 2500000000u},
      {20000000000u, 200000000000000000u},  // months of CPU on a large host
      {1844674407370u, 18446744073700000000u},
      {1844674407371u, UINT64_MAX},         // beyond 64 bits of nanoseconds
      {UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    Counters(1000, c.ticks, 50, 0, 0);
    auto h = opts.v1lib->Load("/Rampart.slice/backup.service");
    ASSERT_TRUE(h.ok()) << h.error().Message();
    V1Stat st;
    ASSERT_FALSE((*h)->Stat(st));
    EXPECT_EQ(st.CpuUser, c.ns) << c.ticks;
    EXPECT_EQ(st.CpuKernel, 500000000u);
  }
}

// One bad file drops the whole group from the pass, while the other slice is still reported. Only
// the unparsable text is logged; the kernel's "(unknown)" stays silent.
TEST_F(V1Files, UnreadableStatisticsSkipTheGroup) {
  v1Collector c(*ctx, opts.v1lib);
  const std::string cpu = d.str() + "/cpuacct/Rampart.slice/backup.service/cpuacct.usage";
  struct Case {
    const char* content;
    bool logged;
  } cases[] = {{"(unknown)\n", false}, {"garbage\n", true}};
  for (const auto& cs : cases) {
    WriteFile(cpu, cs.content);
    // A new capture for each case keeps the messages of one from satisfying the check of the next.
    LogCapture logs;
    c.collect();
    EXPECT_EQ(c.curr().Stats.count("/Rampart.slice/backup.service/"), 0u);
    EXPECT_EQ(c.curr().Stats.count("/Tessera.slice/"), 1u);
    EXPECT_EQ(logs.HasPrefix("failed to get cgroup stats for /Rampart.slice/backup.service/: "), cs.logged)
        << logs.Dump();
  }
}

// A host with no v1 hierarchy is an expected state: opening reports the missing mount point, and a
// full pass yields no groups and no error lines. The context also gets no cache here.
TEST(V1Lib, WithoutHierarchiesEveryOpenFailsQuietly) {
  TempDir d;
  RecordingSender sender;
  ContextOptions o;
  o.v1lib = NewCgroupV1Lib({});
  auto ctx = NewContext(nullptr, sender, d.str() + "/r", 10s, 1h, 24h, d.str() + "/s", {"Rampart.slice"}, o);
  v1Collector c(*ctx, o.v1lib);
  EXPECT_TRUE(c.openCgroupV1("Rampart.slice").error().Is(ErrMountPointNotExist));
  LogCapture logs;
  c.collect();
  EXPECT_TRUE(c.curr().Stats.empty());
  EXPECT_EQ(logs.CountAtLeast(logger::Level::Error), 0u);
}

}  // namespace
}  // namespace evr::cgroups_collector
