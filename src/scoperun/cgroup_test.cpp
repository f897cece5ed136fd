#include "scoperun/cgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "scoperun/extras_loader.h"
#include "scoperun/testing.h"

extern char** environ;

namespace evr::scoperun {
namespace {

namespace fs = std::filesystem;
using testing::CaptureFile;
using namespace std::chrono_literals;

TEST(ScoperunV2GroupDirTest, NestsSlicesTheWaySystemdDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a-b-c.slice", "a.slice/a-b.slice/a-b-c.slice"},
      {"x-y.slice", "x.slice/x-y.slice"},
      {"foo.slice", "foo.slice"},
      {"job.scope", "job.scope"},
      {"a-b.scope", "a-b.scope"},
      {"/Rampart.slice", "/Rampart.slice"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(V2GroupDir(in), want) << in;
}

TEST(ScoperunV1HierarchiesTest, ListsEachV1HierarchyOnce) {
  const std::string mountinfo =
      "30 23 0:26 / /sys/fs/cgroup rw,nosuid - tmpfs tmpfs ro,mode=755\n"
      "31 30 0:27 / /sys/fs/cgroup/unified rw shared:10 - cgroup2 cgroup2 rw\n"
      "32 30 0:28 / /sys/fs/cgroup/systemd rw shared:11 - cgroup cgroup rw,xattr,name=systemd\n"
      "33 30 0:29 / /sys/fs/cgroup/cpu,cpuacct rw shared:12 - cgroup cgroup rw,cpu,cpuacct\n"
      "34 30 0:30 / /sys/fs/cgroup/my\\040mem rw - cgroup cgroup rw,memory\n"
      "35 23 0:29 / /mnt/cpu-again rw - cgroup cgroup rw,cpu,cpuacct\n"
      "36 23 0:31 / /proc rw - proc proc rw\n"
      "garbage\n";
  EXPECT_EQ(V1Hierarchies(mountinfo), (std::vector<std::string>{"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/cpu,cpuacct",
                                                                 "/sys/fs/cgroup/my mem"}));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool HoldsPid(const std::string& dir, pid_t pid) {
  std::istringstream in(ReadFile(dir + "/cgroup.procs"));
  for (std::string line; std::getline(in, line);) {
    if (line == std::to_string(pid)) return true;
  }
  return false;
}

// A child process to place, so the test process itself stays where it is.
class Sleeper {
 public:
  Sleeper() {
    const char* argv[] = {"sleep", "60", nullptr};
    if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  ~Sleeper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Removes the directories below and at root, deepest first (rmdir is how
// cgroups are removed; plain directories are emptied first).
void RemoveTree(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return;
  std::vector<fs::path> dirs;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  }
  std::sort(dirs.rbegin(), dirs.rend());
  dirs.push_back(root);
  for (const auto& d : dirs) {
    if (rmdir(d.c_str()) != 0) {
      for (auto& f : fs::directory_iterator(d, ec)) fs::remove(f.path(), ec);
      rmdir(d.c_str());
    }
  }
}

std::string Cgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string s; f >> s;) w.push_back(s);
    auto sep = std::find(w.begin(), w.end(), "-");
    if (sep != w.end() && sep + 1 != w.end() && *(sep + 1) == "cgroup2" && w.size() > 4) return w[4];
  }
  return "";
}

// A process started for the test, ended by its id in the destructor.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its stdout
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  // Starts argv with stdout on a pipe; returns its first line.
  std::string Start(std::vector<std::string> argv) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    out = p[0];
    if (rc != 0) {
      pid = -1;
      return "";
    }
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
};

// A private dbus-daemon with the mock manager on it, reached through the
// standard system-bus address variable, and a group root for the v2 road: a
// directory in the host's cgroup2 hierarchy when there is one, otherwise a
// plain directory.
class ScoperunTransientUnitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (getuid() != 0) {
      skip_ = "needs root to create groups";
      return;
    }
    char tmpl[] = "/tmp/evr-scoperun-bus-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      skip_ = "no temp dir";
      return;
    }
    dir_ = new std::string(tmpl);
    std::string conf = ReadFile(std::string(EVR_SCOPERUN_TESTDATA) + "/bus.conf");
    conf.replace(conf.find("@LISTEN@"), 8, "unix:path=" + *dir_ + "/bus");
    std::ofstream(*dir_ + "/bus.conf") << conf;
    bus_ = new Child;
    std::string address = bus_->Start({"dbus-daemon", "--config-file=" + *dir_ + "/bus.conf", "--print-address", "--nofork"});
    if (address.empty()) {
      skip_ = "dbus-daemon could not be started";
      return;
    }
    std::string cg2 = Cgroup2Mount();
    if (!cg2.empty() && access(cg2.c_str(), W_OK) == 0) {
      root_ = new std::string(cg2 + "/evr-scoperun-test-" + std::to_string(getpid()));
    } else {
      root_ = new std::string(*dir_ + "/cgroup");
    }
    fs::create_directories(*root_);
    manager_ = new Child;
    std::string ready = manager_->Start({"/usr/bin/python3", std::string(EVR_SCOPERUN_TESTDATA) + "/mock_systemd.py",
                                         address, *dir_ + "/calls", *root_});
    if (ready != "ready") {
      skip_ = "the mock manager needs /usr/bin/python3 with python3-dbus and python3-gi";
      return;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete manager_;
    delete bus_;
    if (root_) RemoveTree(*root_);
    if (dir_) fs::remove_all(*dir_);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << skip_;
    std::ofstream(*dir_ + "/calls", std::ios::trunc).flush();
  }

  // Every call the manager received since SetUp, one JSON line each.
  static std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(*dir_ + "/calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  static inline const char* skip_ = nullptr;
  static inline std::string* dir_ = nullptr;
  static inline std::string* root_ = nullptr;
  static inline Child* bus_ = nullptr;
  static inline Child* manager_ = nullptr;
};

// The start job's result comes back ahead of the method's reply: the starter
// subscribed before it asked, so the result is not missed. (New, existing and
// refused units, failed starts and the unit's properties are tested against a
// real manager in a throw-away systemd box: tests/e2e/box_test.cpp.)
TEST_F(ScoperunTransientUnitTest, AResultAheadOfTheReplyIsNotMissed) {
  // The starter linked in, and the one the program uses through its module.
  BusUnitStarter bus_units;
  ModuleUnitStarter module_units;
  for (UnitStarter* units : {static_cast<UnitStarter*>(&bus_units), static_cast<UnitStarter*>(&module_units)}) {
    SCOPED_TRACE(units == &bus_units ? "linked" : "module");
    RemoveTree(*root_);
    fs::create_directories(*root_);
    std::ofstream(*dir_ + "/calls", std::ios::trunc).flush();
    Sleeper child;
    ASSERT_GT(child.pid(), 0);
    CaptureFile notice;
    CgroupHost host{utils::CgroupMode::kUnified, *root_, {}, units, 5s, notice.fd()};
    Error err = PlaceInControlGroup(host, "early-a.slice", child.pid());
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(HoldsPid(*root_ + "/early.slice/early-a.slice", child.pid()));
    EXPECT_EQ(notice.Contents(), "cgroup early-a.slice not found, creating new");
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("\"method\": \"StartTransientUnit\", \"name\": \"early-a.slice\""), std::string::npos)
        << calls[0];
  }
}

// The mock places units as the real manager does (a scope below the slice
// its Slice property names, with the process moved in by the start), and
// refuses what it does not model instead of answering unlike the real one.
TEST_F(ScoperunTransientUnitTest, TheMockPlacesScopesBelowTheirSliceAndRefusesOtherKinds) {
  struct Case {
    std::string path;
    std::string dir;      // the group the process ends up in, "" when refused
    std::string refusal;  // start of the placement error
  };
  const Case cases[] = {
      {"Rampart.slice/job.scope", "Rampart.slice/job.scope", ""},
      {"Rampart-a.slice/job.scope", "Rampart.slice/Rampart-a.slice/job.scope", ""},
      {"job.scope", "system.slice/job.scope", ""},
      {"job.service", "",
       "failed to create cgroup job.service: failed to start transient unit: org.freedesktop.DBus.Error.NotSupported: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RemoveTree(*root_);
    fs::create_directories(*root_);
    Sleeper child;
    ASSERT_GT(child.pid(), 0);
    CaptureFile notice;
    ModuleUnitStarter units;
    CgroupHost host{utils::CgroupMode::kUnified, *root_, {}, &units, 5s, notice.fd()};
    Error err = PlaceInControlGroup(host, c.path, child.pid());
    if (c.dir.empty()) {
      EXPECT_EQ(err.Message().rfind(c.refusal, 0), 0u) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(HoldsPid(*root_ + "/" + c.dir, child.pid()));
    }
  }
  // A scope without processes is refused, with the real manager's answer.
  BusUnitStarter units;
  std::vector<UnitProperty> props = TransientUnitProperties("empty.scope", "Rampart.slice");
  Error err = units.StartTransientUnit("empty.scope", props, 5s);
  EXPECT_EQ(err.Message(),
            "failed to start transient unit: org.freedesktop.DBus.Error.FileNotFound: Unit empty.scope failed to "
            "load properly, please adjust/correct and reload service manager: No such file or directory");
}

TEST_F(ScoperunTransientUnitTest, NoStartResultInTimeIsATimeoutAndResetsTheUnit) {
  ModuleUnitStarter units;  // the timeout kind survives the module boundary
  auto start = std::chrono::steady_clock::now();
  Error err = units.StartTransientUnit("hang.slice", TransientUnitProperties("hang.slice"), 400ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsTimeout()) << err.Message();
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].find("\"method\": \"ResetFailedUnit\", \"name\": \"hang.slice\""), std::string::npos);
}

TEST_F(ScoperunTransientUnitTest, NoBusIsAnError) {
  const std::string saved = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + *dir_ + "/missing").c_str(), 1);
  BusUnitStarter units;
  Error err = units.StartTransientUnit("a.slice", TransientUnitProperties("a.slice"), 1s);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed to connect to the system bus"), std::string::npos) << err.Message();
}

// The host's own cgroup v1 hierarchies.
class ScoperunV1PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root to create cgroups";
    hierarchies_ = V1Hierarchies(ReadFile("/proc/self/mountinfo"));
    if (hierarchies_.empty()) GTEST_SKIP() << "no cgroup v1 hierarchy is mounted on this host";
    top_ = "evr-scoperun-test-" + std::to_string(getpid());
  }
  void TearDown() override {
    for (const auto& h : hierarchies_) RemoveTree(h + "/" + top_);
  }
  std::vector<std::string> hierarchies_;
  std::string top_;
};

TEST_F(ScoperunV1PlacementTest, AMissingGroupIsCreatedInEveryHierarchy) {
  Sleeper child;
  ASSERT_GT(child.pid(), 0);
  CaptureFile notice;
  CgroupHost host{utils::CgroupMode::kHybrid, "/nonexistent", hierarchies_, nullptr, 1s, notice.fd()};
  const std::string path = top_ + "/job.slice";
  ASSERT_FALSE(PlaceInControlGroup(host, path, child.pid()));
  EXPECT_EQ(notice.Contents(), "cgroup " + path + " not found, creating new");
  for (const auto& h : hierarchies_) EXPECT_TRUE(HoldsPid(h + "/" + path, child.pid())) << h;
}

TEST_F(ScoperunV1PlacementTest, AnExistingGroupIsJoinedWhereItExists) {
  Sleeper child;
  ASSERT_GT(child.pid(), 0);
  const std::string path = "/" + top_;  // a leading slash is relative to each hierarchy
  ASSERT_EQ(mkdir((hierarchies_[0] + path).c_str(), 0755), 0);
  CaptureFile notice;
  CgroupHost host{utils::CgroupMode::kLegacy, "/nonexistent", hierarchies_, nullptr, 1s, notice.fd()};
  ASSERT_FALSE(PlaceInControlGroup(host, path, child.pid()));
  EXPECT_EQ(notice.Contents(), "");
  EXPECT_TRUE(HoldsPid(hierarchies_[0] + path, child.pid()));
  for (size_t i = 1; i < hierarchies_.size(); ++i) EXPECT_FALSE(fs::exists(hierarchies_[i] + path)) << hierarchies_[i];
}

// Records the units it is asked to create; every start succeeds and makes
// nothing.
class RecordingUnitStarter : public UnitStarter {
 public:
  Error StartTransientUnit(const std::string& name, const std::vector<UnitProperty>& properties,
                           Duration) override {
    started.push_back(name);
    last = properties;
    return Error();
  }
  std::vector<std::string> started;
  std::vector<UnitProperty> last;
};

TEST(ScoperunPlacementErrorsTest, FailuresNameTheStepThatFailed) {
  CaptureFile notice;
  RecordingUnitStarter units;
  {  // v1 without any hierarchy: creation fails
    CgroupHost host{utils::CgroupMode::kUnavailable, "/nonexistent", {}, nullptr, 1s, notice.fd()};
    Error err = PlaceInControlGroup(host, "a.slice", getpid());
    EXPECT_EQ(err.Message(), "failed to create cgroup a.slice: no cgroup v1 hierarchy is mounted");
  }
  {  // v2 group present but refusing the write: no creation attempt
    char tmpl[] = "/tmp/evr-cg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::create_directories(std::string(tmpl) + "/a.slice/cgroup.procs");  // a directory: the open fails
    notice.Reset();
    CgroupHost host{utils::CgroupMode::kUnified, tmpl, {}, &units, 1s, notice.fd()};
    Error err = PlaceInControlGroup(host, "a.slice", getpid());
    EXPECT_EQ(err.Message().rfind("failed to add to cgroup: open ", 0), 0u) << err.Message();
    EXPECT_EQ(notice.Contents(), "");
    EXPECT_TRUE(units.started.empty()) << units.started[0];
    fs::remove_all(tmpl);
  }
  // v2 group missing, a unit that is not a slice: it is asked for below the
  // slice its path names (system.slice when it names none), a scope with the
  // process in it, and the process then joins the unit's group there (this
  // starter makes no group, so that write fails and names the directory).
  struct Case {
    std::string path, unit, slice, dir;
  };
  for (const Case& c : {Case{"Rampart.slice/job.scope", "job.scope", "Rampart.slice", "Rampart.slice/job.scope"},
                        Case{"Rampart-a.slice/job.scope", "job.scope", "Rampart-a.slice",
                             "Rampart.slice/Rampart-a.slice/job.scope"},
                        Case{"job.scope", "job.scope", "system.slice", "system.slice/job.scope"},
                        Case{"x/y.scope", "y.scope", "system.slice", "system.slice/y.scope"}}) {
    SCOPED_TRACE(c.path);
    char tmpl[] = "/tmp/evr-cg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    notice.Reset();
    units.started.clear();
    CgroupHost host{utils::CgroupMode::kUnified, tmpl, {}, &units, 1s, notice.fd()};
    Error err = PlaceInControlGroup(host, c.path, 4242);
    EXPECT_EQ(err.Message().rfind("failed to add to cgroup: open " + std::string(tmpl) + "/" + c.dir + "/cgroup.procs: ",
                                  0),
              0u)
        << err.Message();
    EXPECT_EQ(notice.Contents(), "cgroup " + c.path + " not found, creating new");
    EXPECT_EQ(units.started, std::vector<std::string>{c.unit});
    std::string slice;
    std::vector<uint32_t> pids;
    for (const auto& p : units.last) {
      EXPECT_NE(p.name, "Wants");
      if (p.name == "Slice") slice = std::get<std::string>(p.value);
      if (p.name == "PIDs") pids = std::get<std::vector<uint32_t>>(p.value);
    }
    EXPECT_EQ(slice, c.slice);
    EXPECT_EQ(pids, std::vector<uint32_t>{4242});
    fs::remove_all(tmpl);
  }
}

// Group paths that would lead out of the hierarchies (or name their roots)
// are refused on both roads before any directory is made or unit requested.
TEST(ScoperunPlacementErrorsTest, PathsLeavingTheHierarchyAreRefusedFirst) {
  char tmpl[] = "/tmp/evr-cg-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string top = tmpl;
  const std::string deep = top + "/h/a/b";  // hierarchies two levels below top
  fs::create_directories(deep + "/cpu");
  fs::create_directories(deep + "/memory");
  const char* bad[] = {"../../../escaped", "x/../../../../escaped", "..", "a//b", "a/", "", "/", "//a",
                       ".", "/.", "./.", "./", "a/./b"};
  for (utils::CgroupMode mode : {utils::CgroupMode::kLegacy, utils::CgroupMode::kUnified}) {
    for (const char* path : bad) {
      SCOPED_TRACE(std::string(path) + (mode == utils::CgroupMode::kUnified ? " (v2)" : " (v1)"));
      CaptureFile notice;
      RecordingUnitStarter units;
      CgroupHost host{mode, deep + "/cpu", {deep + "/cpu", deep + "/memory"}, &units, 1s, notice.fd()};
      Error err = PlaceInControlGroup(host, path, getpid());
      EXPECT_EQ(err.Message(), "invalid group path \"" + std::string(path) +
                                   "\": it must not be empty or hold \".\", \"..\" or empty elements");
      EXPECT_EQ(notice.Contents(), "");
      EXPECT_TRUE(units.started.empty());
      for (const auto& e : fs::recursive_directory_iterator(top)) {
        EXPECT_TRUE(e.path() == top + "/h" || e.path() == top + "/h/a" || e.path() == deep ||
                    e.path() == deep + "/cpu" || e.path() == deep + "/memory")
            << e.path() << " was made";
      }
    }
  }
  // Paths that stay inside are still placed (plain directories: the group is
  // made, and the write then finds no cgroup.procs).
  CaptureFile notice;
  CgroupHost host{utils::CgroupMode::kLegacy, "/nonexistent", {deep + "/cpu"}, nullptr, 1s, notice.fd()};
  Error err = PlaceInControlGroup(host, "/x.slice/y.scope", getpid());
  EXPECT_EQ(err.Message().rfind("failed to add to cgroup: open ", 0), 0u) << err.Message();
  EXPECT_TRUE(fs::is_directory(deep + "/cpu/x.slice/y.scope"));
  fs::remove_all(top);
}

}  // namespace
}  // namespace evr::scoperun
