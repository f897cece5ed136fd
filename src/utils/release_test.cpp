/*
 * Checks the release parsers, the support decision and the cgroup mode detection. The parsers get
 * literal text, while the HostDir tests build files below a scratch directory and pass it as the
 * root, so the host's own files play no part. Decisions are checked together with the warning they
 * log. The IsDistroSupported test swaps the process-wide hooks and puts them back at its end; the
 * mode test reads the machine's real mounts and skips its last checks where there is no cgroup2.
 */
#include "utils/release.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/scratch_dir_test.h"
#include "utils/cgroup_mode.h"
#include "utils/log_capture_test.h"

namespace evr::utils {
namespace {

namespace fs = std::filesystem;

// The scratch directory stands for the host's root.
class HostDir : public evr::testing::ScratchDirTest {
 protected:
  // Makes etc for the release files but not run/systemd, whose absence the marker test needs for
  // its first check.
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(dir_ / "etc");
  }
  void Write(const std::string& rel, const std::string& text) { WriteFile(rel, text); }
};

TEST(ParseOSRelease, TrimsSplitsAndUnquotes) {
  // The NAME line has blanks after its closing quote, so it comes out right only if the line is
  // trimmed before the quotes are removed.
  ReleaseMap m = ParseOSRelease(
      "  NAME=\"CentOS Linux\"  \n"
      "garbage line\n"
      "ID=\"\"centos\"\n"
      "PRETTY='single quoted'\n"
      "EMPTY=\n"
      "URL=http://x/?a=b\n"
      "ID=rocky\n"
      "id=lower\n");
  EXPECT_EQ(m["NAME"], "CentOS Linux");
  EXPECT_EQ(m["ID"], "rocky");  // later line wins
  EXPECT_EQ(m["id"], "lower");  // keys are case-sensitive
  EXPECT_EQ(m["PRETTY"], "'single quoted'");
  EXPECT_EQ(m["EMPTY"], "");
  EXPECT_EQ(m["URL"], "http://x/?a=b");  // split at the first "=" only
  EXPECT_EQ(m.count("garbage line"), 0u);
}

TEST(ParseOSRelease, StopsAtOverlongLine) {
  // 70000 characters exceed the limit of 65536. ID stands before the long line and is kept;
  // VERSION_ID after it must be missing, which shows that reading ended there and did not just
  // skip a line.
  std::string text = "ID=centos\n" + std::string(70000, 'x') + "\nVERSION_ID=6\n";
  ReleaseMap m = ParseOSRelease(text);
  EXPECT_EQ(m["ID"], "centos");
  // Uses count because operator[] would insert the key.
  EXPECT_EQ(m.count("VERSION_ID"), 0u);
}

TEST(ParseSystemRelease, Cases) {
  struct Case {
    std::string text;
    bool match;
    std::string id, version;
  } cases[] = {
      {"CentOS release 6.9 (Final)\n", true, "centos", "6"},
      {"  Tessera release 7.2\n", true, "tessera", "7"},
      {"Red Hat Enterprise Linux Server release 6.10 (Santiago)", true, "red", "6"},
      {"no version here", false, "", ""},
  };
  for (const auto& c : cases) {
    ReleaseMap m;
    EXPECT_EQ(ParseSystemRelease(c.text, m), c.match) << c.text;
    // When nothing matched, operator[] inserts an empty string, which is what the last row
    // expects.
    EXPECT_EQ(m["ID"], c.id) << c.text;
    EXPECT_EQ(m["VERSION_ID"], c.version) << c.text;
  }
}

// The two files disagree, so the values tell which one was read. The version stays "6.10" because
// os-release values are not cut to the major number.
TEST_F(HostDir, ReadsOSReleaseBeforeSystemRelease) {
  Write("etc/os-release", "ID=centos\nVERSION_ID=\"6.10\"\n");
  Write("etc/system-release", "Fedora release 38\n");
  ReleaseMap m = ReadReleaseInfo(dir_.string());
  EXPECT_EQ(m["ID"], "centos");
  EXPECT_EQ(m["VERSION_ID"], "6.10");
}

TEST_F(HostDir, FallsBackToSystemRelease) {
  Write("etc/system-release", "CentOS release 6.9 (Final)\n");
  ReleaseMap m = ReadReleaseInfo(dir_.string());
  EXPECT_EQ(m["ID"], "centos");
  EXPECT_EQ(m["VERSION_ID"], "6");
  testing::LogCapture logs;
  EXPECT_FALSE(DistroSupported(m, true));
}

TEST_F(HostDir, NoReleaseFilePrintsAndCountsAsSupported) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ReleaseMap m = ReadReleaseInfo(dir_.string(), out);
  // Writing left the position at the end of the file; without going back, fread would find
  // nothing.
  std::rewind(out);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n), "no release info found in any of [/etc/os-release, /etc/system-release]\n");
  EXPECT_TRUE(m.empty());
  testing::LogCapture logs;
  EXPECT_TRUE(DistroSupported(m, true));
}

// Tries a missing path, a link, a plain file and a directory in turn, removing each before the
// next takes its place.
TEST_F(HostDir, SystemdMarkerMustBeARealDirectory) {
  EXPECT_FALSE(SystemdRunning(dir_.string()));
  fs::create_directories(dir_ / "run/systemd");
  fs::create_directories(dir_ / "elsewhere");
  // The link leads to a real directory, so a check that followed links would wrongly succeed here.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "run/systemd/system");
  EXPECT_FALSE(SystemdRunning(dir_.string())) << "a symbolic link is not followed";
  fs::remove(dir_ / "run/systemd/system");
  Write("run/systemd/system", "file");
  EXPECT_FALSE(SystemdRunning(dir_.string()));
  fs::remove(dir_ / "run/systemd/system");
  fs::create_directory(dir_ / "run/systemd/system");
  EXPECT_TRUE(SystemdRunning(dir_.string()));
}

// "16" shows that the version must begin with 6, not merely contain it, and the ubuntu row that
// other IDs pass with a 6. A missing version or an empty map is supported. The debian row is
// refused for want of systemd alone.
TEST(DistroSupported, Decisions) {
  struct Case {
    ReleaseMap release;
    bool systemd;
    bool want;
    const char* warning;
  } cases[] = {
      {{{"ID", "centos"}, {"VERSION_ID", "6.10"}}, true, false, "Cant start cgroups accounting - os not supported"},
      {{{"ID", "CentOS"}, {"VERSION_ID", "6"}}, true, false, "Cant start cgroups accounting - os not supported"},
      {{{"ID", "tessera"}, {"VERSION_ID", "6.2"}}, true, false, "Cant start cgroups accounting - os not supported"},
      {{{"ID", "centos"}, {"VERSION_ID", "7"}}, true, true, nullptr},
      {{{"ID", "centos"}, {"VERSION_ID", "16"}}, true, true, nullptr},
      {{{"ID", "ubuntu"}, {"VERSION_ID", "6.06"}}, true, true, nullptr},
      {{{"ID", "centos"}}, true, true, nullptr},
      {{}, true, true, nullptr},
      {{{"ID", "debian"}, {"VERSION_ID", "12"}}, false, false, "Cant start cgroups accounting - no systemd"},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so that the expected zero lines are not upset by an earlier
    // row's warning.
    testing::LogCapture logs;
    EXPECT_EQ(DistroSupported(c.release, c.systemd), c.want);
    if (c.warning) {
      EXPECT_TRUE(logs.Has(logger::Level::Warn, c.warning)) << logs.Dump();
    } else {
      EXPECT_EQ(logs.Lines().size(), 0u) << logs.Dump();
    }
  }
}

TEST(IsDistroSupported, NoSystemdDoesNotConsultRelease) {
  // The hooks outlive this test, so they are copied here and restored at the end. The checks use
  // EXPECT, which carries on after a failure; a failing ASSERT would return before the restore.
  DistroCheckHooks saved = DistroHooks();
  bool release_read = false;
  DistroHooks().systemd = [] { return false; };
  // This hook refers to a local variable and must be replaced before the test returns.
  DistroHooks().release = [&] {
    release_read = true;
    return ReleaseMap{};
  };
  testing::LogCapture logs;
  EXPECT_FALSE(IsDistroSupported());
  EXPECT_FALSE(release_read);
  EXPECT_TRUE(logs.Has(logger::Level::Warn, "Cant start cgroups accounting - no systemd"));

  DistroHooks().systemd = [] { return true; };
  DistroHooks().release = [] { return ReleaseMap{{"ID", "centos"}, {"VERSION_ID", "6.10"}}; };
  EXPECT_FALSE(IsDistroSupported());
  DistroHooks().release = [] { return ReleaseMap{{"ID", "centos"}, {"VERSION_ID", "7"}}; };
  EXPECT_TRUE(IsDistroSupported());
  DistroHooks() = saved;
}

// Mode detection against real mounts: a plain directory of a non-cgroup file
// system is legacy, a missing path unavailable, and a cgroup2 mount unified.
TEST(CgroupMode, DetectsFromStatfs) {
  EXPECT_EQ(DetectCgroupMode("/nonexistent/evr/cgroup"), CgroupMode::kUnavailable);
  fs::path tmp = fs::temp_directory_path() / ("evr_mode_" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  EXPECT_EQ(DetectCgroupMode(tmp.string()), CgroupMode::kLegacy);
  fs::remove_all(tmp);

  std::ifstream mounts("/proc/mounts");
  std::string dev, dir, type, rest;
  std::string cgroup2_dir;
  // Takes the first three fields of a mount line, device, directory and type; getline then
  // consumes the options so that the next round starts on a new line. The first cgroup2 mount is
  // kept.
  while (mounts >> dev >> dir >> type && std::getline(mounts, rest)) {
    if (type == "cgroup2" && cgroup2_dir.empty()) cgroup2_dir = dir;
  }
  if (cgroup2_dir.empty()) GTEST_SKIP() << "no cgroup2 file system mounted on this host";
  EXPECT_EQ(DetectCgroupMode(cgroup2_dir), CgroupMode::kUnified);
  // A parent whose "unified" child is the cgroup2 mount is hybrid.
  if (fs::path(cgroup2_dir).filename() == "unified") {
    // With cgroup2 at /sys/fs/cgroup/unified, the path tested is /sys/fs/cgroup.
    EXPECT_EQ(DetectCgroupMode(fs::path(cgroup2_dir).parent_path().string()), CgroupMode::kHybrid);
  }
}

}  // namespace
}  // namespace evr::utils
