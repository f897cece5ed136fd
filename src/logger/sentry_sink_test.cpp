/*
 * Exercises the error-reporting sink, the tag loader and the logger's Configure through what they
 * finally emit: requests at a local server, log files and standard error. Configure, S() and the
 * current client are program-wide state, so each test that calls Configure does so in a child
 * process, while the parent owns the server and the directory and reads both after the child has
 * ended. Assertions made in the child can reach the parent only through its exit status and error
 * text, which is why Exited(0) is checked before or alongside the results.
 */
#include "logger/sentry_sink.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fault.h"
#include "reporter/test_server.h"

namespace evr::logger {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using reporter::testing::EnvelopeLines;
using reporter::testing::ReadFileText;
using reporter::testing::RunInChild;
using reporter::testing::TestServer;

// Accepts every level, so an entry that should not have been logged shows up too. The vector has
// no lock: log to it from one thread at a time.
class Recorder : public Core {
 public:
  bool Enabled(Level) const override { return true; }
  void Write(const Entry& e) override { entries.push_back(e); }
  std::vector<Entry> entries;
};

// The path is fixed in SetUp, in the parent, so Path gives the same result in a child although its
// process id differs. Process id and test name together keep simultaneous runs apart.
class LoggerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("evr-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of a run that ended before TearDown would otherwise mix with the lines and modes
    // checked here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }
  // The temporary stream is closed at the end of its statement, so the content is on file before
  // the path is returned. The parent directory must already exist.
  std::string WriteFile(const std::string& rel, const std::string& content) const {
    std::ofstream(Path(rel)) << content;
    return Path(rel);
  }
  fs::path dir_;
};

// The event is the third line of a three-line envelope. Any other shape gives a null value, whose
// "message" equals no text, so callers count it as a foreign report or fail on it.
json Payload(const reporter::testing::Request& r) {
  auto lines = EnvelopeLines(r.body);
  return lines.size() == 3 ? json::parse(lines[2]) : json();
}

// Counts occurrences, not lines; a needle ending in a newline ties each hit to one line end. The
// search resumes one character on, so overlapping hits count: "aa" is found twice in "aaa".
size_t CountLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(TagNumberText, ShortestGeneralForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {5, "5"},          {1.5, "1.5"},        {123456, "123456"},  {999999, "999999"},
      {1e6, "1e+06"},    {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-2.25, "-2.25"},  {0, "0"},            {1e21, "1e+21"},     {123456789012, "1.23456789012e+11"},
  };
  for (const auto& c : cases) EXPECT_EQ(TagNumberText(c.v), c.text) << c.v;
}

TEST_F(LoggerFiles, LoadSentryTagsRules) {
  auto rec = std::make_shared<Recorder>();
  SetS(std::make_shared<Logger>(rec, LoggerOptions{}));

  auto tags = LoadSentryTags(WriteFile(
      "tags.json",
      R"({"name":"x","version":"1","firewall":"f","strategy":"s","role":"web","n":5,"z":null,"big":1234567,)"
      R"("ok":true,"list":[1,"a"],"obj":{"k":2}})"));
  EXPECT_EQ(tags, (std::map<std::string, std::string>{{"role", "web"},
                                                      {"n", "5"},
                                                      {"z", ""},
                                                      {"big", "1.234567e+06"},
                                                      {"ok", "true"},
                                                      {"list", R"([1,"a"])"},
                                                      {"obj", R"({"k":2})"}}));
  EXPECT_TRUE(rec->entries.empty());

  // The first two cases yield no text at all; the other three read well and fail in parsing. An
  // empty file belongs to the latter, as zero bytes are not a JSON value.
  struct Bad {
    std::string path;
    const char* message;
  } bad[] = {
      {Path("missing.json"), "Failed to read sentry tags file"},
      {dir_.string(), "Failed to read sentry tags file"},  // a directory
      {WriteFile("list.json", "[1,2]"), "Failed to parse sentry tags JSON"},
      {WriteFile("junk.json", "{\"a\":"), "Failed to parse sentry tags JSON"},
      {WriteFile("empty.json", ""), "Failed to parse sentry tags JSON"},
  };
  for (const auto& b : bad) {
    rec->entries.clear();
    EXPECT_TRUE(LoadSentryTags(b.path).empty()) << b.path;
    ASSERT_EQ(rec->entries.size(), 1u) << b.path;
    const Entry& e = rec->entries[0];
    EXPECT_EQ(e.level, Level::Error);
    EXPECT_EQ(e.message, b.message);
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0].key, "path");
    // A field holds its value already encoded as JSON, so the expected path needs its quotes and
    // escapes.
    EXPECT_EQ(e.fields[0].json, JSONQuote(b.path));
    EXPECT_EQ(e.fields[1].key, "error");
  }
}

// The same error 300 times within one 10-minute window: 1-100, 200, 300.
TEST(SentrySink, ReportSamplingPerLevelAndMessage) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  TestServer server;
  auto r = RunInChild([&] {
    FakeClock clock(SysTime(std::chrono::minutes(10) * 2833333));  // start of a window
    Configure(LogConfig{.log_files = {"stderr"}});
    // The queue has room for all 104 expected reports (102 in the first window, one in the second,
    // one of the other message), so none depends on how fast the server takes them.
    ASSERT_FALSE(reporter::Init({.dsn = server.DSN(), .queue_size = 1000}, std::chrono::seconds(5)));
    ASSERT_FALSE(AddSentryHandler(reporter::Current(), clock));
    for (int i = 1; i <= 300; ++i) {
      S().Errorw("same failure", {Int("i", i)});
      // Entry 150 lies in the suppressed stretch 101 to 199. With a shared counter this message
      // would be number 151 and be dropped, and 199 and 299 would be reported in place of 200 and
      // 300.
      if (i == 150) S().Error("another failure");  // its own counter
    }
    clock.Advance(std::chrono::minutes(10));
    S().Errorw("same failure", {Int("i", 301)});  // a new window starts afresh
    EXPECT_TRUE(reporter::Current()->Flush(std::chrono::seconds(10)));
  });
  ASSERT_TRUE(r.Exited(0)) << r.err;
  std::vector<int64_t> seen;
  int others = 0;
  for (const auto& req : server.Requests()) {
    json e = Payload(req);
    if (e["message"] == "same failure") {
      seen.push_back(e["extra"]["i"].get<int64_t>());
    } else {
      ++others;
    }
  }
  // The check is on which entries were reported, not on the order of their arrival.
  std::sort(seen.begin(), seen.end());
  std::vector<int64_t> want;
  for (int i = 1; i <= 100; ++i) want.push_back(i);
  want.insert(want.end(), {200, 300, 301});
  EXPECT_EQ(seen, want);
  EXPECT_EQ(others, 1);
  // All 300 entries still reached the log (per-second thinning aside).
  EXPECT_NE(r.err.find("\tERROR\tsame failure\t{\"i\": 1}\n"), std::string::npos);
}

TEST(SentrySink, StoredSamplingBreadcrumbsAndKeptClient) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  TestServer first, second;
  auto r = RunInChild([&] {
    Configure(LogConfig{.log_files = {"stderr"}, .report_first = 3, .report_thereafter = 2});
    ASSERT_FALSE(reporter::Init({.dsn = first.DSN(), .max_breadcrumbs = 10}, std::chrono::seconds(5)));
    auto attached = reporter::Current();
    ASSERT_FALSE(AddSentryHandler(attached));
    // The refused call must leave the first attachment working; the burst below still arrives
    // through it.
    EXPECT_TRUE(AddSentryHandler(nullptr));
    for (int i = 0; i < 12; ++i) S().Infof("step {}", i);  // distinct texts: all become breadcrumbs
    S().Warn("a warning");
    S().Debug("debug is no breadcrumb");
    L().Error("field logger: not reported");
    // Another client becomes current (as the file gateway's does); the sink
    // keeps the one it was attached with.
    std::shared_ptr<reporter::Client> gw;
    ASSERT_FALSE(reporter::Client::New({.dsn = second.DSN()}, &gw));
    reporter::SetCurrent(gw);
    for (int i = 0; i < 10; ++i) S().Errorw("burst", {Int("i", i + 1)});  // sampling 3 then every 2nd
    EXPECT_TRUE(attached->Flush(std::chrono::seconds(5)));
  });
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(second.Requests().size(), 0u);
  auto reqs = first.Requests();
  std::vector<int64_t> seen;
  json firstEvent;
  for (const auto& req : reqs) {
    json e = Payload(req);
    // This also covers the field logger's error above: had it been reported, its text would fail
    // here.
    ASSERT_EQ(e["message"], "burst");
    // Errors leave breadcrumbs as well, so only the report of the first burst entry has a trail
    // free of earlier bursts.
    if (e["extra"]["i"] == 1) firstEvent = e;
    seen.push_back(e["extra"]["i"].get<int64_t>());
  }
  std::sort(seen.begin(), seen.end());
  // After the first three, an entry passes when its number less 3 is divisible by 2: 5, 7 and 9,
  // while 10 is dropped.
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 5, 7, 9}));
  auto crumbs = firstEvent["breadcrumbs"]["values"];
  // Twelve steps and the warning make 13 breadcrumbs; the limit of 10 pushes out steps 0 to 2.
  ASSERT_EQ(crumbs.size(), 10u);  // newest ten before the event
  EXPECT_EQ(crumbs[0]["message"], "step 3");
  EXPECT_EQ(crumbs[8]["message"], "step 11");
  EXPECT_EQ(crumbs[9]["message"], "a warning");
  EXPECT_EQ(crumbs[9]["level"], "warning");
  EXPECT_EQ(firstEvent["tags"]["component"], "system");
}

TEST_F(LoggerFiles, ConfigureOutsideDebugMode) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  auto r = RunInChild([&] {
    ::unsetenv("DEBUG");
    ::umask(0);
    // With the umask cleared, the modes checked below are exactly those requested at creation; a
    // umask of 022 would turn 0666 into 0644.
    Configure(LogConfig{.log_files = {Path("a/b/c/app.log")}});
    for (int i = 0; i < 100; ++i) S().Info("same info");
    S().Debug("hidden debug");
    S().Warn("a warning");
    S().DPanic("dpanic is an ordinary level here");
    EXPECT_EQ(AcceptedLogFiles(), std::vector<std::string>{Path("a/b/c/app.log")});
    Configure(LogConfig{.log_files = {Path("a/b/c/app.log")}, .level = 2});  // same file: not twice
    EXPECT_EQ(AcceptedLogFiles().size(), 1u);
    S().Info("below level 2");
    S().Error("at level 2");
  });
  ASSERT_TRUE(r.Exited(0)) << r.err;
  std::string log = ReadFileText(Path("a/b/c/app.log"));
  EXPECT_EQ(CountLines(log, "\tINFO\tsame info\n"), 28u);  // 25 + entries 50, 75, 100
  EXPECT_EQ(log.find("hidden debug"), std::string::npos);
  // The DPANIC line must directly follow the warning, which rules out a stack trace between them,
  // and the message directly after WARN rules out a caller column.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n[0-9T:.+\-Z]+\tWARN\ta warning\n[^\n]*\tDPANIC\t)"))) << log;
  EXPECT_EQ(log.find("below level 2"), std::string::npos);
  // A file opened a second time by the repeated Configure would hold this line twice.
  EXPECT_EQ(CountLines(log, "\tERROR\tat level 2\n"), 1u);
  struct stat st;
  ASSERT_EQ(::stat(Path("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(Path("a/b/c/app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(LoggerFiles, ConfigureDebugFromEnvironment) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  auto r = RunInChild([&] {
    ::setenv("DEBUG", "TRUE", 1);
    Configure(LogConfig{.log_files = {Path("debug.log")}});
    for (int i = 0; i < 100; ++i) S().Info("same info");
    S().Debug("visible debug");
    S().Warn("warn with stack");
    // The same call that only wrote a line outside debug mode must throw here.
    EXPECT_THROW(S().DPanic("dpanic raises in debug mode"), Fault);
  });
  ASSERT_TRUE(r.Exited(0)) << r.err;
  std::string log = ReadFileText(Path("debug.log"));
  EXPECT_EQ(CountLines(log, "\tINFO\tlogger/sentry_sink_test.cpp:"), 100u);  // caller column, no thinning
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\tDEBUG\tlogger/sentry_sink_test\.cpp:\d+\tvisible debug\n)")))
      << log;
  // A stack follows the warn line: "function\n\tobject+0xoffset" pairs.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\tWARN\t[^\t]+\twarn with stack\n[^\n]+\n\t[^\n]+\+0x[0-9a-f]+\n)")))
      << log;
}

TEST_F(LoggerFiles, UncreatableLogDirectoryFallsBackToStderr) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  // A regular file where a directory is needed makes mkdir fail whatever the user's permissions,
  // root included.
  WriteFile("plainfile", "x");
  auto r = RunInChild([&] {
    ::unsetenv("DEBUG");
    Configure(LogConfig{.log_files = {Path("plainfile/sub/log.rotate")}});
    EXPECT_TRUE(AcceptedLogFiles().empty());
    S().Info("to standard error");
  });
  ASSERT_TRUE(r.Exited(0)) << r.err;
  // Searching backwards from position 0 is a prefix test: the notice must be the very first
  // output. It names the component that is not a directory, not the full path asked for.
  EXPECT_EQ(r.err.rfind("Failed to ensure log directory existence (continuing without logfile): mkdir " +
                            Path("plainfile") + ": Not a directory\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("\tINFO\tto standard error\n"), std::string::npos) << r.err;
}

TEST_F(LoggerFiles, UnopenableLogFileIsAFault) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  // The parent directory exists, so directory creation has nothing to fail on and the error comes
  // from opening the file. That case throws instead of falling back to standard error.
  fs::create_directories(Path("isadir"));
  auto r = RunInChild([&] {
    try {
      Configure(LogConfig{.log_files = {Path("isadir")}});
      ADD_FAILURE() << "no fault";
    } catch (const Fault& f) {
      EXPECT_EQ(std::string(f.what()), "open " + Path("isadir") + ": Is a directory");
    }
  });
  EXPECT_TRUE(r.Exited(0)) << r.err;
}

}  // namespace
}  // namespace evr::logger
