// The Debian package as an operator installs it: the built .deb installed by
// apt into a throw-away box with a real systemd as PID 1 and a writable root
// of its own (an overlay: the host's files never change), then the service
// started as the README's set-up says. Needs the package (ctest fixture
// evr_deb, made by package_test.sh build).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "e2e/harness.h"
#include "e2e/system_harness.h"
#include "e2e/systemd_box.h"

namespace evr::e2e {
namespace {

using namespace std::chrono_literals;

const char kUnit[] = "eventrelay.service";
const char kRules[] = "groups:\n  ipv4: 7\n  ipv6: 7\nrules:\n  ssh:\n    id: 11\n    name: SSH scan\n"
                      "  reqwarden_black:\n    id: 15\n    name: Blocked web request\n";

class PackageInBox : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(EVR_SANITIZED)
    GTEST_SKIP() << "the package is made from the plain build";
#endif
    if (!IsRoot()) GTEST_SKIP() << "needs root to boot a systemd box";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(EVR_DEB_DIR, ec))
      if (e.path().extension() == ".deb") deb_ = e.path().string();
    if (deb_.empty()) GTEST_SKIP() << "no package in " EVR_DEB_DIR " (ctest makes it: package_build)";
    std::string why = box_.Boot(SystemdBox::Mode::kHybrid, /*writable_root=*/true);
    if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why.substr(6);
    ASSERT_EQ(why, "");
    // The box's manager reads units from its own directory only: the
    // package's unit is linked there, where apt will put it.
    std::filesystem::create_symlink("/usr/lib/systemd/system/eventrelay.service", box_.dir() + "/units/" + kUnit);
    std::filesystem::copy_file(deb_, box_.dir() + "/eventrelay.deb");
  }
  void TearDown() override { EXPECT_EQ(box_.Close(), ""); }

  // A file of the box's root, as this process reaches it.
  std::string InBox(const std::string& abs) const { return "/proc/" + std::to_string(box_.init()) + "/root" + abs; }
  int Apt(const std::vector<std::string>& args, std::string* out) {
    // The box has no network: everything but the package is installed already.
    std::vector<std::string> argv = {"/usr/bin/env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    return box_.Exec(argv, out, 240s);
  }
  bool WaitActive(std::chrono::milliseconds limit = 30s) {
    return Eventually([&] { return box_.Show(kUnit, "ActiveState") == "active"; }, limit);
  }

  SystemdBox box_;
  std::string deb_;
};

// Installed by apt and started as the README says (a rules file, then
// "systemctl start"): the package has made the filtering component's system
// user, so the daemon hands it the blocked-request socket and is ready at
// once, instead of waiting for that user until the start times out. An
// upgrade (the same package again) restarts it without waiting either.
TEST_F(PackageInBox, AptInstallThenStartIsReady) {
  std::string out;
  ASSERT_EQ(Apt({"install", box_.Inside("eventrelay.deb")}, &out), 0) << out;
  ASSERT_EQ(box_.Exec({"getent", "passwd", "castellan-reqwarden"}, &out), 0) << "no user castellan-reqwarden\n" << out;
  const uid_t uid = static_cast<uid_t>(std::stoul(out.substr(out.find(':', out.find(':') + 1) + 1)));
  EXPECT_LT(uid, 1000u) << "not a system user: " << out;

  WriteFile(InBox("/etc/castellan/eventrelay.conf"), kRules);
  WriteFile(InBox("/etc/sysconfig/castellan/castellan-merged.config"), "ERROR_REPORTING:\n  enable: false\n");
  ASSERT_EQ(box_.Exec({"systemctl", "start", "--no-block", kUnit}), 0);
  ASSERT_TRUE(WaitActive()) << box_.Systemctl({"status", kUnit}) << box_.Journal(kUnit);
  EXPECT_EQ(box_.Show(kUnit, "StatusText"), "");
  struct stat st {};
  ASSERT_EQ(::stat(InBox("/run/castellan-reqwarden-eventrelay.socket").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);

  // An upgrade restarts the running service (on a host whose policy lets
  // packages restart their services; this image's policy-rc.d says no).
  const std::string pid = box_.Show(kUnit, "MainPID");
  WriteFile(box_.dir() + "/policy-allow", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(box_.dir() + "/policy-allow", std::filesystem::perms(0755));
  ASSERT_EQ(box_.Exec({"/bin/sh", "-c",
                       "[ ! -e /usr/sbin/policy-rc.d ] || mount --bind " + box_.Inside("policy-allow") +
                           " /usr/sbin/policy-rc.d"},
                      &out),
            0)
      << out;
  ASSERT_EQ(Apt({"install", "--reinstall", box_.Inside("eventrelay.deb")}, &out), 0) << out;
  EXPECT_TRUE(WaitActive()) << box_.Journal(kUnit);
  EXPECT_NE(box_.Show(kUnit, "MainPID"), pid) << "the upgrade did not restart the service";
  EXPECT_EQ(box_.Show(kUnit, "NRestarts"), "0") << box_.Journal(kUnit);
}

}  // namespace
}  // namespace evr::e2e
