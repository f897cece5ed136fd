/*
 * Runs the logging set-up in a child process for each case, then checks from the parent what came
 * out: the log file, standard error, the exit status and the reports a local test server received.
 * The child keeps the changed environment and the process-wide logger and client out of the other
 * tests, and lets a case end its process on purpose. Each child calls EnterRoot before
 * ConfigureLogging, so that the paths resolve below the scratch directory.
 */
#include "eventrelay/logging.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/child_process_test.h"
#include "core/fault.h"
#include "core/scratch_dir_test.h"
#include "logger/logger.h"
#include "reporter/hostinfo.h"
#include "reporter/reporter.h"
#include "reporter/test_server.h"

namespace evr::eventrelay {
namespace {

using namespace reporter;
namespace fs = std::filesystem;
using json = nlohmann::json;
using reporter::testing::EnvelopeLines;
using evr::testing::ReadFileText;
using evr::testing::RunCaptured;
using reporter::testing::TestServer;

// The scratch directory stands for EVENTRELAY_ROOT.
class DaemonLogging : public evr::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Only the tags file's directory is made here; the log directory is left for the set-up to
    // create.
    fs::create_directories(dir_ / "var/castellan");
  }
  std::string LogFile() const { return Path("var/log/castellan/castellan-eventrelay/log.rotate"); }
  // Called inside the child. Clearing DEBUG keeps a value inherited from the caller's shell from
  // turning on debug mode and changing the expected log lines.
  void EnterRoot() const {
    ::setenv("EVENTRELAY_ROOT", dir_.c_str(), 1);
    ::unsetenv("DEBUG");
  }
  // An envelope with one item has three lines: envelope header, item header and payload, so the
  // event is the third. Any other count fails the test and gives a null value instead of reading
  // past the end.
  json Payload(const reporter::testing::Request& r) {
    auto lines = EnvelopeLines(r.body);
    EXPECT_EQ(lines.size(), 3u);
    return lines.size() == 3 ? json::parse(lines[2]) : json();
  }
};

TEST_F(DaemonLogging, LogFileSinkTagsAndHostTagging) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  TestServer server;
  {
    // The inner block closes the stream, so the tags are on disk before the child reads them. The
    // three keys cover three outcomes: name is left out, role is kept, and component is replaced
    // by "system".
    std::ofstream(dir_ / "var/castellan/.sentry_tags") << R"({"name":"x","role":"web","component":"other"})";
  }
  auto r = RunCaptured([&] {
    EnterRoot();
    ConfigureLogging(server.DSN(), true, false);
    logger::S().Debug("not written outside debug mode");
    logger::S().Info("hello");
    logger::S().Errorw("failed to do it", {logger::Str("path", "/p")});
    logger::L().Error("field logger only");  // L has no sink
    // Waits for the queued report to go out before the child ends.
    EXPECT_TRUE(Flush());
  });
  ASSERT_TRUE(r.Exited(0)) << r.err;
  std::string log = ReadFileText(LogFile());
  EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d{4}|Z)\tINFO\thello\n)")))
      << log;
  EXPECT_NE(log.find("\tERROR\tfailed to do it\t{\"path\": \"/p\"}\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tERROR\tfield logger only\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("not written"), std::string::npos) << log;
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "var/log/castellan").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(::umask(::umask(0))));

  auto reqs = server.Requests();
  // One report from four log calls: the debug entry is dropped, the info entry travels only as a
  // breadcrumb, and the field logger's error does not reach the sink.
  ASSERT_EQ(reqs.size(), 1u);
  json e = Payload(reqs[0]);
  EXPECT_EQ(e["message"], "failed to do it");
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["release"], kBuildVersion);
  EXPECT_EQ(e["tags"]["component"], "system");
  EXPECT_EQ(e["tags"]["role"], "web");
  EXPECT_FALSE(e["tags"].contains("name"));
  EXPECT_EQ(e["extra"]["path"], "/p");
  EXPECT_EQ(e["breadcrumbs"]["values"].back()["message"], "hello");
  EXPECT_FALSE(e["threads"]["values"][0]["stacktrace"]["frames"].empty());
  // The expected tags depend on the machine: where the host lookup fails, the event must carry
  // neither host tags nor a user.
  HostInfo h = getHostInfo();
  if (h.err) {
    EXPECT_FALSE(e["tags"].contains("hostname"));
    EXPECT_FALSE(e.contains("user"));
  } else {
    EXPECT_EQ(e["tags"]["hostname"], h.hostname);
    EXPECT_EQ(e["tags"]["ip"], h.ip);
    EXPECT_EQ(e["user"], json({{"id", h.hostname + "@" + h.ip}}));
  }
}

TEST_F(DaemonLogging, MalformedDSNIsLoggedAndSetUpGoesOn) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  auto r = RunCaptured([&] {
    EnterRoot();
    ConfigureLogging("not a dsn", true, false);
    logger::S().Info("still logging");
  });
  ASSERT_TRUE(r.Exited(0)) << r.err;
  // The first failure comes before the log file is configured, so it is looked for on standard
  // error. The second follows from it, as no client exists to attach to, and is looked for in the
  // file.
  EXPECT_NE(r.err.find("\tERROR\tfailed to initialize reporter: invalid DSN: missing scheme\n"), std::string::npos)
      << r.err;
  std::string log = ReadFileText(LogFile());
  EXPECT_NE(log.find("\tERROR\tUnable to add sentry handler: no error-reporting client\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tINFO\tstill logging\n"), std::string::npos) << log;
}

// A fault in a task body under the daemon's fault handler.
void ExplodeInTask() {
  // The handler must be in place before the thread starts. Both callers expect the process to end
  // through it, with SIGABRT when the switch is off and status 2 when it is on.
  SetFaultHandler(CapturePanic);
  std::thread t([] {
    (void)RunGuarded([]() -> Error { throw Fault("task fault"); });
  });
  t.join();
}

TEST_F(DaemonLogging, SwitchOffStillReportsErrorsButNotFaults) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  TestServer server;
  auto r = RunCaptured([&] {
    EnterRoot();
    ConfigureLogging(server.DSN(), false, false);
    logger::S().Error("reported anyway");
    // Flushes through the client itself, because the package-level Flush returns false with the
    // switch off. It has to happen before the fault, which ends the process.
    EXPECT_TRUE(Current()->Flush(std::chrono::seconds(5)));
    EXPECT_FALSE(Flush());  // no final flush with the switch off
    ExplodeInTask();
  });
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT) << r.status << r.err;
  EXPECT_NE(r.err.find("task fault"), std::string::npos) << r.err;
  // Gives a wrongly sent fault report time to arrive, so that a count of one shows that none was
  // sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Payload(reqs[0])["message"], "reported anyway");
}

TEST_F(DaemonLogging, SwitchOnReportsTaskFaultAndEnds) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  TestServer server;
  auto r = RunCaptured([&] {
    EnterRoot();
    ConfigureLogging(server.DSN(), true, false);
    ExplodeInTask();
  });
  EXPECT_TRUE(r.Exited(2)) << r.status << r.err;
  // A match at position 0 means that the fault's message is the first thing on standard error.
  EXPECT_EQ(r.err.rfind("task fault\n", 0), 0u) << r.err;
  auto reqs = server.Requests();
  // The child never calls Flush itself, so the report arrives only if fault capture waits for
  // delivery before ending the process.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Payload(reqs[0])["exception"]["values"][0]["value"], "task fault");
}

TEST_F(DaemonLogging, TraceFlagTurnsOnDebugMode) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  auto r = RunCaptured([&] {
    EnterRoot();
    // With DEBUG cleared by EnterRoot, the trace argument alone has to let the debug entry
    // through.
    ConfigureLogging("", false, true);
    logger::S().Debug("debug entry");
  });
  ASSERT_TRUE(r.Exited(0)) << r.err;
  std::string log = ReadFileText(LogFile());
  // In debug mode an entry also carries its source file and line, which the INFO line in the first
  // test does not have.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\tDEBUG\teventrelay/logging_test\.cpp:\d+\tdebug entry\n)")))
      << log;
}

}  // namespace
}  // namespace evr::eventrelay
