#include "logger/logger.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "core/child_process_test.h"
#include "core/fault.h"
#include "core/scratch_dir_test.h"

namespace evr::logger {
namespace {

namespace fs = std::filesystem;
using evr::testing::ReadFileText;
using evr::testing::RunCaptured;

class Recorder : public Core {
 public:
  bool Enabled(Level l) const override { return l >= Level::Debug; }
  void Write(const Entry& e) override { entries.push_back(e); }
  std::vector<Entry> entries;
};

TEST(Logger, LineLayout) {
  Entry e;
  e.level = Level::Info;
  e.time = SysTime(std::chrono::milliseconds(1714548030123));
  e.message = "started";
  std::string line = FormatLine(e, false);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123([+-]\d{4}|Z)\tINFO\tstarted\n)")))
      << line;

  e.fields = {Str("path", "/x"), Err(Error::New("bad \"q\""))};
  line = FormatLine(e, false);
  EXPECT_NE(line.find("\tstarted\t{\"path\": \"/x\", \"error\": \"bad \\\"q\\\"\"}\n"), std::string::npos) << line;
}

TEST(Logger, SamplerWritesFirst25ThenEvery25th) {
  auto rec = std::make_shared<Recorder>();
  FakeClock clock;
  auto core = NewSamplerCore(rec, SamplingOptions{}, clock);
  Logger log(core, {});
  for (int i = 1; i <= 100; ++i) log.Infof("same {}", "text");
  ASSERT_EQ(rec->entries.size(), 28u);  // 25 + entries 50, 75, 100
  clock.Advance(std::chrono::seconds(1));
  log.Info("same text");
  EXPECT_EQ(rec->entries.size(), 29u);  // a new second starts afresh
}

// Two different messages whose texts hash to the same one of the sampler's
// 4096 counters per level.
std::pair<std::string, std::string> CollidingMessages() {
  std::map<size_t, std::string> seen;
  for (int i = 0;; ++i) {
    std::string m = "message " + std::to_string(i);
    auto [it, fresh] = seen.emplace(std::hash<std::string_view>{}(m) % 4096, m);
    if (!fresh) return {it->second, m};
  }
}

// Each message text is thinned on its own count: a rare message that shares
// a hash slot with a frequent one is not thinned away, and the frequent one
// keeps its count. Both the log's settings and the error reports' are used.
TEST(Logger, SamplerCountsEachMessageOnItsOwn) {
  const auto [frequent, rare] = CollidingMessages();
  for (SamplingOptions opts : {SamplingOptions{25, 25, std::chrono::seconds(1)},
                               SamplingOptions{100, 100, std::chrono::minutes(10)}}) {
    SCOPED_TRACE(opts.first);
    auto rec = std::make_shared<Recorder>();
    FakeClock clock;
    Logger log(NewSamplerCore(rec, opts, clock), {});
    const int burst = opts.first + 2 * opts.thereafter;  // first N, then 2 more
    for (int i = 0; i < burst; ++i) log.Error(frequent);
    ASSERT_EQ(rec->entries.size(), static_cast<size_t>(opts.first + 2));
    log.Error(rare);
    ASSERT_EQ(rec->entries.size(), static_cast<size_t>(opts.first + 3)) << "the rare message is written";
    EXPECT_EQ(rec->entries.back().message, rare);
    log.Error(frequent);  // one past its last written entry: thinned
    EXPECT_EQ(rec->entries.size(), static_cast<size_t>(opts.first + 3));
    for (int i = 1; i < opts.first; ++i) log.Error(rare);  // the rest of its first N
    EXPECT_EQ(rec->entries.size(), static_cast<size_t>(2 * opts.first + 2));
  }
}

// Tests replace the handles before anything has logged; in a fresh process
// (the child, when no earlier test in this one has logged) that must neither
// block nor lose the replacement.
TEST(Logger, HandlesCanBeReplacedBeforeFirstUse) {
  int status = testing::RunInChild([] {
    auto rec = std::make_shared<Recorder>();
    SetS(std::make_shared<Logger>(rec, LoggerOptions{}));
    SetL(std::make_shared<Logger>(rec, LoggerOptions{}));
    S().Info("via S");
    L().Info("via L");
    return rec->entries.size() == 2 ? 0 : 1;
  }, std::chrono::seconds(10));
  EXPECT_EQ(status, 0);
}

TEST(Logger, PanicThrowsAfterWriting) {
  auto rec = std::make_shared<Recorder>();
  Logger log(rec, {});
  EXPECT_THROW(log.Panic("boom"), std::exception);
  EXPECT_EQ(rec->entries.size(), 1u);
  log.DPanic("not development");  // ordinary level outside development mode
  Logger dev(rec, LoggerOptions{.development = true});
  EXPECT_THROW(dev.DPanic("dev"), std::exception);
}


// Configure against real files in a scratch directory, each case in a child
// process (the handles and the accepted files are process-wide).
using LoggerFiles = evr::testing::ScratchDirTest;

size_t CountLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(LoggerFiles, ConfigureOutsideDebugMode) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  auto r = RunCaptured([&] {
    ::unsetenv("DEBUG");
    ::umask(0);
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
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n[0-9T:.+\-Z]+\tWARN\ta warning\n[^\n]*\tDPANIC\t)"))) << log;
  EXPECT_EQ(log.find("below level 2"), std::string::npos);
  EXPECT_EQ(CountLines(log, "\tERROR\tat level 2\n"), 1u);
  struct stat st;
  ASSERT_EQ(::stat(Path("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(Path("a/b/c/app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(LoggerFiles, ConfigureDebugFromEnvironment) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  auto r = RunCaptured([&] {
    ::setenv("DEBUG", "TRUE", 1);
    Configure(LogConfig{.log_files = {Path("debug.log")}});
    for (int i = 0; i < 100; ++i) S().Info("same info");
    S().Debug("visible debug");
    S().Warn("warn with stack");
    EXPECT_THROW(S().DPanic("dpanic raises in debug mode"), Fault);
  });
  ASSERT_TRUE(r.Exited(0)) << r.err;
  std::string log = ReadFileText(Path("debug.log"));
  EXPECT_EQ(CountLines(log, "\tINFO\tlogger/logger_test.cpp:"), 100u);  // caller column, no thinning
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\tDEBUG\tlogger/logger_test\.cpp:\d+\tvisible debug\n)")))
      << log;
  // A stack follows the warn line: "function\n\tobject+0xoffset" pairs.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\tWARN\t[^\t]+\twarn with stack\n[^\n]+\n\t[^\n]+\+0x[0-9a-f]+\n)")))
      << log;
}

TEST_F(LoggerFiles, UncreatableLogDirectoryFallsBackToStderr) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  WriteFile("plainfile", "x");
  auto r = RunCaptured([&] {
    ::unsetenv("DEBUG");
    Configure(LogConfig{.log_files = {Path("plainfile/sub/log.rotate")}});
    EXPECT_TRUE(AcceptedLogFiles().empty());
    S().Info("to standard error");
  });
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(r.err.rfind("Failed to ensure log directory existence (continuing without logfile): mkdir " +
                            Path("plainfile") + ": Not a directory\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("\tINFO\tto standard error\n"), std::string::npos) << r.err;
}

TEST_F(LoggerFiles, UnopenableLogFileIsAFault) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  fs::create_directories(Path("isadir"));
  auto r = RunCaptured([&] {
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
