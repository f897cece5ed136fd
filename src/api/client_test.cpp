/*
 * Exercises the choice and construction of the API client against a scratch tree: EVENTRELAY_ROOT
 * points at a temporary directory and PATH at a bin directory inside it, so the gateway directory,
 * the flag file and the package managers are just what a test puts there. Log lines go to a
 * recorder, and several tests compare them in exact wording and order. The gateway test sends one
 * record and reads it back from the queue file, while the direct test inspects the built client
 * without sending. The last test covers the version prefetch, whose answer the next version query
 * uses up.
 */
#include "api/client.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/packages/packages.h"
#include "core/fault.h"
#include "fgw/test_util.h"
#include "logger/line_recorder.h"
#include "logger/logger.h"

namespace evr::api {
namespace {

using fgw::testing::ScopedEnv;
using fgw::testing::TempDir;

using Recorder = logger::LineRecorder;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = std::make_shared<Recorder>();
    logger::SetS(std::make_shared<logger::Logger>(rec_, logger::LoggerOptions{}));
    std::filesystem::create_directories(bin_);
    // A null value leaves the variable unset. A value inherited from the shell would survive
    // setEnvDefault and break the checks for 500 and 180.
    for (const char* k : {"FGW_FS_BASE_DIR", "FGW_FS_RETENTION_SIZE", "FGW_FS_RETENTION_TIME_SEC", "FGW_SENTRY_DSN",
                          "EVR_CORRELATION_URL", "EVR_CA_FILE"}) {
      env_.push_back(std::make_unique<ScopedEnv>(k, nullptr));
    }
    env_.push_back(std::make_unique<ScopedEnv>("EVENTRELAY_ROOT", tmp_.path().c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("PATH", bin_.c_str()));  // no package manager unless a test adds one
  }
  // Matches a whole line with its level prefix, as in "INFO using fgw api"; part of a line doesn't
  // count.
  bool Logged(const std::string& line) {
    auto l = rec_->Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // A stand-in package manager: records its arguments, prints out, exits with status.
  void FakeTool(const std::string& name, const std::string& out, int status) {
    std::string path = bin_ + "/" + name;
    // The script puts out between single quotes, so out must not contain one. printf '%s' adds no
    // line feed, which keeps "4.5-6\n" distinct from "4.5-6". Each run overwrites the .args file,
    // so it shows the latest call only. The temporary stream closes at the end of this statement,
    // so the script is complete before it is made executable.
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << bin_ << "/" << name << ".args\nprintf '%s' '" << out
                        << "'\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
  }

  // Must stay ahead of bin_, gw_ and flag_: members are initialized in declaration order, and
  // their initializers call tmp_.path().
  TempDir tmp_;
  std::string bin_ = tmp_.path() + "/bin";
  std::string gw_ = tmp_.path() + "/var/castellan/gw.dir";
  std::string flag_ = tmp_.path() + "/var/castellan/.dont.use.fgw.flag";
  std::shared_ptr<Recorder> rec_;
  // Declared last and so destroyed first: the overrides end while the directory they point into
  // still exists.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(ClientTest, SetEnvDefaultKeepsAnySetValue) {
  ScopedEnv unset("EVR_TEST_KEY_A", nullptr);
  ScopedEnv empty("EVR_TEST_KEY_B", "");
  ScopedEnv set("EVR_TEST_KEY_C", "mine");
  // An Error converts to true when it holds a failure. Keeping an existing value is a success too,
  // so all three calls pass and only the first changes anything.
  ASSERT_FALSE(setEnvDefault("EVR_TEST_KEY_A", "500"));
  ASSERT_FALSE(setEnvDefault("EVR_TEST_KEY_B", "500"));
  ASSERT_FALSE(setEnvDefault("EVR_TEST_KEY_C", "500"));
  EXPECT_STREQ(std::getenv("EVR_TEST_KEY_A"), "500");
  EXPECT_STREQ(std::getenv("EVR_TEST_KEY_B"), "");
  EXPECT_STREQ(std::getenv("EVR_TEST_KEY_C"), "mine");
}

TEST_F(ClientTest, FgwDisabledReasons) {
  struct Case {
    bool dir, plain_file, flag;
    // The reasons joined by "; " in the order fgwDisabled finds them. A failed stat of the
    // directory adds two, so the fourth case, with the flag as well, expects three.
    std::string want;  // "" not disabled
  } cases[] = {
      {false, false, false, "stat " + gw_ + ": No such file or directory; gw.dir not found"},
      {false, true, false, "gw.dir is not a directory"},
      {true, false, true, "disable fgw flag is set"},
      {false, false, true, "stat " + gw_ + ": No such file or directory; gw.dir not found; disable fgw flag is set"},
      {true, false, false, ""},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty tree; otherwise the plain file left by the second case would
    // stand where the third needs a directory.
    std::filesystem::remove_all(tmp_.path() + "/var");
    std::filesystem::create_directories(tmp_.path() + "/var/castellan");
    if (c.dir) std::filesystem::create_directories(gw_);
    if (c.plain_file) std::ofstream(gw_) << "x";
    if (c.flag) std::ofstream{flag_};  // empty is enough
    rec_->Clear();
    EXPECT_EQ(fgwDisabled(), !c.want.empty()) << c.want;
    if (c.want.empty()) {
      EXPECT_TRUE(rec_->Lines().empty());
    } else {
      EXPECT_EQ(rec_->Lines(), std::vector<std::string>{"WARN fgw is disabled due to: " + c.want});
    }
  }
}

TEST_F(ClientTest, GatewayVariantQueuesTheBarePayload) {
  std::filesystem::create_directories(gw_);
  FakeTool("rpm", "3.6.9-3", 0);
  ScopedEnv preset("FGW_FS_RETENTION_TIME_SEC", "");  // set but empty: stays empty and fails the load
  // newFgwWriter keeps the empty value, the writer can't be made, and NewClient throws instead of
  // falling back to the direct variant. By then the other two defaults are already set, so all
  // three variables are cleared before the second try.
  EXPECT_THROW(NewClient(), Fault);
  EXPECT_STREQ(std::getenv("FGW_FS_RETENTION_TIME_SEC"), "");

  ::unsetenv("FGW_FS_RETENTION_TIME_SEC");
  ::unsetenv("FGW_FS_RETENTION_SIZE");
  ::unsetenv("FGW_FS_BASE_DIR");
  std::unique_ptr<Client> c = NewClient();
  auto* gw = dynamic_cast<fgwWriter*>(c.get());
  ASSERT_NE(gw, nullptr);
  EXPECT_TRUE(Logged("INFO using fgw api"));
  EXPECT_STREQ(std::getenv("FGW_FS_RETENTION_SIZE"), "500");
  EXPECT_STREQ(std::getenv("FGW_FS_RETENTION_TIME_SEC"), "180");
  EXPECT_EQ(std::getenv("FGW_FS_BASE_DIR"), gw_);
  ASSERT_FALSE(c->Start());
  ASSERT_FALSE(c->Send("SERVER_STATS", R"({"timestamp":1,"x":"\u003c"})"));
  // Stop writes out what is queued, so the file can be read back below; a send after it is
  // refused.
  ASSERT_FALSE(c->Stop());
  EXPECT_TRUE(c->Send("SERVER_STATS", "{}").Is(fgw::ErrWriterStopped));

  auto names = fgw::testing::ListDir(gw_);
  ASSERT_EQ(names.size(), 1u);
  // The name begins with writer ID, destination and method, joined by dots; the rest is left
  // unchecked.
  EXPECT_EQ(names[0].rfind("castellan-eventrelay.castellan_gw.SERVER_STATS.", 0), 0u) << names[0];
  auto q = fgw::ParseFQueueName(gw_, names[0]);
  auto r = q->OpenRead(OsFs());
  ASSERT_TRUE(r.ok());
  // The environment defaults end up in the queue file's header: 500 as the maximum count, 180 as
  // the distance between creation and expiry.
  EXPECT_EQ(r->header.maxcount(), 500u);
  EXPECT_EQ(r->header.outdatetime() - r->header.createdtime(), 180);
  std::string data;
  ASSERT_TRUE(*fgw::ReadRecord(*r->file, data));
  EXPECT_EQ(data, R"({"timestamp":1,"x":"\u003c"})") << "no envelope, no line feed";
}

TEST_F(ClientTest, DirectVariantWithVersionFallbacks) {
  struct Case {
    std::vector<std::tuple<std::string, std::string, int>> tools;
    std::string want_version;
    // Only the version query's warnings; the lines common to every case are added around them
    // below.
    std::vector<std::string> want_logs;
  } cases[] = {
      {{{"rpm", "4.5-6\n", 0}}, "4.5-6\n", {}},
      {{{"rpm", "", 1}, {"dpkg-query", "7.8", 0}},
       "7.8",
       {"WARN failed to get RPM version of castellan-firewall: exit status 1"}},
      {{},
       "unknown",
       {"WARN failed to get RPM version of castellan-firewall: exec \"rpm\": executable file not found in $PATH",
        "WARN failed to get DEB version of castellan-firewall: exec \"dpkg-query\": executable file not found in "
        "$PATH",
        "WARN failed to detect version of castellan-firewall package: exec \"dpkg-query\": executable file not "
        "found in $PATH"}},
  };
  ScopedEnv url("EVR_CORRELATION_URL", "https://127.0.0.1:9");
  for (const Case& c : cases) {
    // Removes the tools of the case before, so the last case finds neither package manager and
    // gets "unknown".
    std::filesystem::remove_all(bin_);
    std::filesystem::create_directories(bin_);
    for (auto& [name, out, status] : c.tools) FakeTool(name, out, status);
    rec_->Clear();
    std::unique_ptr<Client> client = NewClient();
    auto* direct = dynamic_cast<CorrelationAPI*>(client.get());
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->AgentVersion(), c.want_version);
    EXPECT_EQ(direct->BaseURL(), "https://127.0.0.1:9");
    EXPECT_EQ(direct->Http().options().timeout, std::chrono::seconds(30));
    EXPECT_FALSE(client->Start());
    EXPECT_FALSE(client->Stop());
    // NewClient asks for the version before it looks at the gateway directory, so the version
    // lines come first.
    std::vector<std::string> want = {"INFO getting version of castellan-firewall"};
    want.insert(want.end(), c.want_logs.begin(), c.want_logs.end());
    want.push_back("WARN fgw is disabled due to: stat " + gw_ + ": No such file or directory; gw.dir not found");
    want.push_back("INFO using direct correlation api");
    EXPECT_EQ(rec_->Lines(), want);
  }
  // The exact arguments each package manager gets.
  std::string line;
  FakeTool("rpm", "1", 0);
  ASSERT_TRUE(packages::Version("castellan-firewall").ok());
  std::getline(std::ifstream(bin_ + "/rpm.args") >> std::ws, line);
  EXPECT_EQ(line, "-q --queryformat=%{VERSION}-%{RELEASE} castellan-firewall");
  // Any failing exit status of rpm, here 3, makes the query go on to dpkg-query.
  FakeTool("rpm", "", 3);
  FakeTool("dpkg-query", "2", 0);
  ASSERT_TRUE(packages::Version("castellan-firewall").ok());
  std::getline(std::ifstream(bin_ + "/dpkg-query.args") >> std::ws, line);
  EXPECT_EQ(line, "--showformat=${Version} --show castellan-firewall");
}

TEST_F(ClientTest, PrefetchedVersionIsAskedEarlyAndLoggedAtItsTurn) {
  // Answers asked in the background before anything is logged; Version logs
  // them later exactly as if it had asked itself. Then the prefetch is used up.
  FakeTool("rpm", "", 1);
  FakeTool("dpkg-query", "7.8", 0);
  packages::Prefetch(kAgentPackage);
  packages::Prefetch(kAgentPackage);  // nothing more while the first is pending
  const std::string deb_args = bin_ + "/dpkg-query.args";
  // Waits up to about 5 seconds. rpm is asked first and fails, so the .args file of dpkg-query
  // shows that the background query got as far as the second tool.
  for (int i = 0; i < 500 && !std::filesystem::exists(deb_args); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(deb_args)) << "the package managers were not asked in the background";
  EXPECT_TRUE(rec_->Lines().empty());

  auto v = packages::Version(kAgentPackage);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, "7.8");
  EXPECT_EQ(rec_->Lines(), (std::vector<std::string>{
                               "INFO getting version of castellan-firewall",
                               "WARN failed to get RPM version of castellan-firewall: exit status 1"}));
  // A changed answer tells a fresh query from a reused one: a leftover prefetch would still give
  // 7.8.
  FakeTool("dpkg-query", "9.9", 0);
  v = packages::Version(kAgentPackage);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "9.9") << "a second query must ask again";
}

}  // namespace
}  // namespace evr::api
