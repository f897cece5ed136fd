// Collection on this host's real cgroup hierarchies: needs root; skips where
// the hierarchy is not there.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cgroups_collector/cgroup_test_util_test.h"
#include "cgroups_collector/cgroups_collector.h"
#include "cgroups_collector/test_util_test.h"
#include "utils/cgroup_mode.h"
#include "utils/log_capture_test.h"

namespace evr::cgroups_collector {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSender;
using testing::TempDir;

// The first cgroup2 mount of the host, or "".
std::string Cgroup2Mount() {
  std::ifstream mounts("/proc/mounts");
  std::string dev, dir, type, rest;
  // Takes three fields and then the rest of the line, so that each round starts at the next mount.
  while (mounts >> dev >> dir >> type && std::getline(mounts, rest)) {
    if (type == "cgroup2") return dir;
  }
  return "";
}

// Lays out one slice with a child slice and a service below it on the real cgroup2 mount. The
// process id in the names keeps runs side by side apart. A skip in SetUp also keeps the test body
// from running.
class V2Host : public ::testing::Test {
 protected:
  void SetUp() override {
    mount = Cgroup2Mount();
    if (mount.empty()) GTEST_SKIP() << "no cgroup2 file system mounted on this host";
    if (::geteuid() != 0) GTEST_SKIP() << "making cgroups needs root";
    main = "evrtest" + std::to_string(::getpid()) + ".slice";
    web = "evrtest" + std::to_string(::getpid()) + "-web.slice";
    ASSERT_TRUE(dirs.Make(mount + "/" + main));
    ASSERT_TRUE(dirs.Make(mount + "/" + main + "/" + web));
    ASSERT_TRUE(dirs.Make(mount + "/" + main + "/busy.service"));
  }
  std::string mount, main, web;
  testing::CgroupDirs dirs;
};

TEST_F(V2Host, SamplesRealGroupsWithCpuRates) {
  testing::BusyChild busy, busy2;
  // The processes go into the two leaves and none into the slice itself, so CPU time seen on the
  // slice must come from its children.
  ASSERT_TRUE(testing::MoveInto(mount + "/" + main + "/" + web, busy.pid()));
  ASSERT_TRUE(testing::MoveInto(mount + "/" + main + "/busy.service", busy2.pid()));
  TempDir d;
  RecordingSender sender;
  ContextOptions o;
  o.v2lib = NewCgroupV2Lib(mount);
  Cache cache;
  // The context only supplies the store, cache and clock here. Worker is not started, so the two
  // passes happen exactly where the test calls them.
  auto ctx = NewContext(&cache, sender, d.str() + "/reports", 10s, 1h, 24h, d.str() + "/sock",
                        {main, "evrmissing.slice"}, o);
  v2Collector c(*ctx, o.v2lib);
  c.collect();
  // Both processes must use CPU between the passes, or the second pass could show a rate of zero.
  testing::WaitForCpuTicks(busy.pid(), 5);
  testing::WaitForCpuTicks(busy2.pid(), 5);
  c.collect();

  const std::string webKey = "/" + main + "/" + web + "/";
  const std::string svcKey = "/" + main + "/busy.service/";
  const auto& m = c.curr().Stats;
  // The missing second slice is still sampled (its files give zeros).
  ASSERT_EQ(m.size(), 4u);
  // Watched slices are keyed by their bare names, groups found below them by their path with a
  // slash at both ends.
  ASSERT_TRUE(m.count(main) && m.count(webKey) && m.count(svcKey) && m.count("evrmissing.slice"));
  EXPECT_EQ(m.at("evrmissing.slice").CPU.Total.Curr, 0u);
  // One spinning process: at most one CPU, in microseconds per nanosecond.
  EXPECT_GT(m.at(webKey).CPU.Total.Min, 0);
  // A fully used CPU gives 1 microsecond per 1000 nanoseconds, a rate of 0.001; the limit leaves a
  // tenth for timing.
  EXPECT_LT(m.at(webKey).CPU.Total.Min, 0.0011);
  EXPECT_GE(m.at(webKey).CPU.Total.Max, m.at(webKey).CPU.Total.Min);
  EXPECT_GT(m.at(main).CPU.Total.Min, 0) << "the slice counts its children";
  // A unit below the slice is read from where it is, not from a top-level
  // directory of its bare name.
  EXPECT_GT(m.at(svcKey).CPU.Total.Min, 0);
  EXPECT_LT(m.at(svcKey).CPU.Total.Min, 0.0011);
  // The pass leaves the opened group in the shared cache. The lookup takes monotonic seconds.
  EXPECT_NE(cache.Get(main, MonoSeconds(SystemClock().Monotonic())), nullptr);

  auto series = ctx->saving->copyAndClearCgroupSeries();
  // Two passes give two values. The size is asserted first because the lines below index into the
  // vector.
  ASSERT_EQ(series[webKey].seriesMap["CpuTotalMin"].size(), 2u);
  EXPECT_EQ(series[webKey].seriesMap["CpuTotalMin"][0], 0) << "no rate on the first pass";
  EXPECT_GT(series[webKey].seriesMap["CpuTotalMin"][1], 0);
  EXPECT_EQ(series[webKey].seriesMap["PIDs"], (std::vector<double>{0, 0}));
  // operator[] adds a missing key, so the exact count also shows that the names looked up above
  // were there already.
  EXPECT_EQ(series[webKey].seriesMap.size(), 21u);
}

TEST_F(V2Host, MissingFirstSliceDoesNotHideTheNext) {
  TempDir d;
  RecordingSender sender;
  ContextOptions o;
  o.v2lib = NewCgroupV2Lib(mount);
  evr::testing::LogCapture logs;
  auto ctx = NewContext(nullptr, sender, d.str() + "/reports", 10s, 1h, 24h, d.str() + "/sock",
                        {"evrmissing.slice", main}, o);
  v2Collector c(*ctx, o.v2lib);
  auto groups = c.getSubGroupsV2();
  std::vector<std::string> keys;
  for (const auto& [k, h] : groups) keys.push_back(k);
  // The keys come in byte order: a slash sorts before letters, "busy" before "evrtest", and
  // "evrmissing" before "evrtest".
  EXPECT_EQ(keys, (std::vector<std::string>{"/" + main + "/busy.service/", "/" + main + "/" + web + "/",
                                            "evrmissing.slice", main}));
  EXPECT_EQ(logs.CountAtLeast(logger::Level::Error), 0u) << "not-found is not logged\n" << logs.Dump();
}


// The host's own v1 hierarchies: groups made below this process's memory
// cgroup, a spinning process moved into one of them.
TEST(V1Host, SamplesRealGroupsWithCpuRates) {
  if (::geteuid() != 0) GTEST_SKIP() << "making cgroups needs root";
  std::ifstream mounts("/proc/self/mounts");
  std::stringstream ss;
  ss << mounts.rdbuf();
  auto hier = KeptHierarchies(ss.str());
  // There is at most one entry per subsystem, so three entries mean that all of them are mounted.
  if (hier.size() != 3) GTEST_SKIP() << "cpuacct, memory and blkio v1 hierarchies are not all mounted here";

  // The path of the memory cgroup is used in every hierarchy, so that the group has one relative
  // path and thus one key in all of them.
  const std::string base = testing::OwnV1Path("memory");
  const std::string slice = base + "/evrtest" + std::to_string(::getpid()) + ".slice";
  testing::CgroupDirs dirs;
  for (const auto& h : hier) {
    std::string p = h.mount;
    std::string rel = slice + "/busy.service";
    size_t pos = 1;
    while (pos <= rel.size()) {
      // Cuts the path at each slash to make one level at a time: for "/a/x.slice/busy.service" it
      // makes "/a", then "/a/x.slice", then the whole path.
      size_t next = rel.find('/', pos);
      if (next == std::string::npos) next = rel.size();
      ASSERT_TRUE(dirs.Make(h.mount + rel.substr(0, next))) << h.mount + rel.substr(0, next);
      pos = next + 1;
    }
  }
  {
    // The inner block ends the child's life before RemoveAll below; a cgroup that still holds a
    // process cannot be removed.
    testing::BusyChild busy;
    // Each v1 hierarchy keeps its own membership, so the process has to be moved in every one.
    for (const auto& h : hier) ASSERT_TRUE(testing::MoveInto(h.mount + slice + "/busy.service", busy.pid())) << h.name;

    TempDir d;
    RecordingSender sender;
    ContextOptions o;
    o.v1lib = NewHostCgroupV1Lib();
    Cache cache;
    // A watched slice that is missing first: it hides nothing after it.
    auto ctx = NewContext(&cache, sender, d.str() + "/r", 10s, 1h, 24h, d.str() + "/s",
                          {base + "/evrmissing.slice", slice}, o);
    v1Collector c(*ctx, o.v1lib);
    c.collect();
    testing::WaitForCpuTicks(busy.pid(), 5);
    c.collect();

    const std::string key = slice + "/busy.service/";
    ASSERT_EQ(c.curr().Stats.count(key), 1u);
    const auto& g = c.curr().Stats.at(key);
    EXPECT_EQ(g.PIDs, 2) << "one process, counted in memory and blkio";
    EXPECT_GT(g.CPU.Total.Min, 0);  // at most one CPU, nanoseconds per nanosecond
    // Here a fully used CPU is a rate of 1, again with a tenth for timing.
    EXPECT_LT(g.CPU.Total.Min, 1.1);
    // The split comes in coarse ticks and a spinning process may spend them all in user mode, so
    // only the sum is sure to be above zero.
    EXPECT_GT(g.CPU.User.Min + g.CPU.Kernel.Min, 0);
    EXPECT_EQ(c.curr().Stats.count(slice + "/"), 0u) << "no process sits in the slice itself";
  }
  dirs.RemoveAll();
  for (const auto& h : hier) EXPECT_FALSE(std::filesystem::exists(h.mount + slice));
}

// A private mount namespace with cgroup2 mounted at /sys/fs/cgroup itself:
// the production paths, the unified mode and the v2 collector chosen for it.
// Runs in a child process so the mount never reaches the host; the child
// reports its findings through a pipe.
TEST(V2Namespace, UnifiedMountAtTheProductionPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(p[0]);
    // Each path through the child ends here. _exit keeps the copied test runner from going on in
    // the child, and it runs no destructors, so the cleanup has to come before the call.
    auto report = [&](const std::string& s) {
      (void)!::write(p[1], s.data(), s.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0) report("skip: unshare: " + std::string(std::strerror(errno)));
    // Makes the mounts private first; with shared propagation the cgroup2 mount below would show
    // up on the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) report("skip: private /");
    if (::mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
      report("skip: mount cgroup2: " + std::string(std::strerror(errno)));
    }
    std::ostringstream out;
    out << "mode=" << static_cast<int>(utils::DetectCgroupMode()) << "\n";
    const std::string main = "evrns" + std::to_string(::getpid()) + ".slice";
    const std::string sub = "evrns" + std::to_string(::getpid()) + "-a.slice";
    {
      testing::CgroupDirs dirs;
      if (!dirs.Make("/sys/fs/cgroup/" + main) || !dirs.Make("/sys/fs/cgroup/" + main + "/" + sub)) {
        report("fail: mkdir");
      }
      {
        // Leaving this block ends the busy process, so that its group can be removed afterwards.
        testing::BusyChild busy;
        testing::MoveInto("/sys/fs/cgroup/" + main + "/" + sub, busy.pid());
        TempDir d;
        RecordingSender sender;
        ContextOptions o;
        o.mode = [] { return utils::DetectCgroupMode(); };
        auto ctx = NewContext(nullptr, sender, d.str() + "/r", 10s, 1h, 24h, d.str() + "/s", {main}, o);
        auto col = ctx->getCollectorByVersion(utils::DetectCgroupMode());
        // The cast shows which collector the mode selected.
        auto* v2 = dynamic_cast<v2Collector*>(col.get());
        out << "v2=" << (v2 != nullptr) << "\n";
        if (v2) {
          v2->collect();
          testing::WaitForCpuTicks(busy.pid(), 5);
          v2->collect();
          const std::string key = "/" + main + "/" + sub + "/";
          auto it = v2->curr().Stats.find(key);
          out << "found=" << (it != v2->curr().Stats.end()) << "\n";
          if (it != v2->curr().Stats.end()) {
            double r = it->second.CPU.Total.Min;
            // Findings are written as 0 or 1, not as raw rates, so the parent can compare the
            // whole text at once.
            out << "busy=" << (r > 0 && r < 0.0011) << "\n";
          }
        }
      }
      dirs.RemoveAll();
    }
    report(out.str());
  }
  ::close(p[1]);
  // The parent has closed its own write end; otherwise read would not see the end of the pipe
  // after the child exits, and the loop would hang.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A skip inside the child would not reach the test runner, so it travels as text and is raised
  // here.
  if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << got;
  // A failed step or a child that died early gives a different or empty text.
  EXPECT_EQ(got, "mode=3\nv2=1\nfound=1\nbusy=1\n");
}

}  // namespace
}  // namespace evr::cgroups_collector
