/*
 * Runs real writers against temporary spool directories and checks the queue files they leave,
 * mostly by decoding them with a separate python reader. Settings reach a writer through FGW_*
 * environment variables, which scoped guards put back afterwards. Time comes from a fake clock
 * where age matters, disk trouble from substitute file systems, and log lines land in locked lists
 * that the test thread reads. Write only queues, so a test must stop the writer, wait for a
 * visible effect or use WriteWait before it looks at results. Reporting hooks and counters are
 * process-wide: the fixture resets the hooks, and counters are compared as differences.
 */
#include "fgw/writer.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fgw/test_util.h"

#ifndef EVR_SOURCE_DIR_DEFAULT
// Used when the build names no source directory: the decoder is then looked for below the
// directory the test runs in, unless EVR_SOURCE_DIR is set.
#define EVR_SOURCE_DIR_DEFAULT "."
#endif

namespace evr::fgw {
namespace {

using testing::ListDir;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WrappedFile;

// Env unsets exactly these names. A setting that is not listed here would leak in from the shell
// that runs the tests and could change the defaults they expect.
const char* const kAllVars[] = {
    "FGW_FS_BASE_DIR",           "FGW_FS_RETENTION_TIME_SEC",     "FGW_FS_RETENTION_SIZE",
    "FGW_FS_MAX_CONCURRENT_QUEUES", "FGW_FS_READ_DELAY_MS",       "FGW_FS_MAX_EOF_READ_DELAY_MS",
    "FGW_FS_LOG_FILES_POLL_PERIOD_MS", "FGW_FS_FAST_RETRY_DELAY_MS", "FGW_FS_FAST_RETRY_LIMIT",
    "FGW_FS_BACKOFF_START_MS",   "FGW_FS_BACKOFF_MAX_MS",          "FGW_FS_ENABLE_WRITE_REQUEUE",
    "FGW_SENTRY_DSN",            "FGW_SENTRY_TRACING_ENABLED",     "FGW_SENTRY_TRACES_SAMPLE_RATE",
};

// Every FGW_* variable unset for the test, then the given ones set.
class Env {
 public:
  // The unsetting comes first: with the loops the other way round, the values given by the test
  // would be cleared again.
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* k : kAllVars) guards_.push_back(std::make_unique<ScopedEnv>(k, nullptr));
    for (auto& [k, v] : vars) guards_.push_back(std::make_unique<ScopedEnv>(k, v));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> guards_;
};

std::string SourceDir() {
  const char* d = std::getenv("EVR_SOURCE_DIR");
  return d ? d : EVR_SOURCE_DIR_DEFAULT;
}

// Decodes every queue file of dir with the python reader.
nlohmann::json Decode(const std::string& dir) {
  // The decoder is a second implementation of the file format, so a mistake shared by the C++
  // writer and the C++ reader would still show up here.
  std::string cmd = "/usr/bin/python3 " + SourceDir() + "/src/fgw/testdata/fgw_decode.py " + SourceDir() +
                    "/proto " + dir;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe is read to its end before pclose, which waits for the child; a child with much output
  // would otherwise block on a full pipe.
  int status = ::pclose(p);
  // A failed decoder marks the test as failed but does not end it here; if its output is not valid
  // JSON, the parse below throws.
  EXPECT_EQ(status, 0) << cmd;
  return nlohmann::json::parse(out);
}

// Records of every decoded file with the method, file by file.
std::vector<std::vector<std::string>> RecordsOf(const nlohmann::json& d, const std::string& method) {
  std::vector<std::vector<std::string>> out;
  for (auto& f : d["files"]) {
    // The dots make the method match as a whole part of the file name: "M" finds ".M." but not
    // ".SERVER_STATS.".
    if (f["name"].get<std::string>().find("." + method + ".") == std::string::npos) continue;
    EXPECT_TRUE(f["error"].is_null()) << f["error"];
    out.push_back(f["records"].get<std::vector<std::string>>());
  }
  // File names hold a uuid and so tell nothing about age. With the fullest file first, 501 records
  // at a limit of 500 give sizes 500 and 1 in that order. Files of equal size come in no fixed
  // order, so a test that expects several of those must sort again.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
  return out;
}

// Polls for about ten seconds (2000 times 5 ms) and looks once more after the last sleep. The
// condition runs on the test thread while the writer works, so it may read only atomics or locked
// state.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Records what the sinks receive.
struct Sinks {
  // Guards both lists: the writer's threads append while the test thread searches or copies.
  std::mutex mu;
  std::vector<std::string> debug, error;
  // The returned function keeps a pointer to this object, so the Sinks must outlive the writer it
  // is given to. In the fixture this holds because the writer is a local of the test body and goes
  // before the members.
  LogFunc Debug() {
    return [this](std::string_view s) {
      std::lock_guard lk(mu);
      debug.emplace_back(s);
    };
  }
  LogFunc Error() {
    return [this](std::string_view s) {
      std::lock_guard lk(mu);
      error.emplace_back(s);
    };
  }
  // Hands out a copy made under the lock, so the caller can compare it while the writer may still
  // be logging.
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu);
    return error;
  }
  // Compares whole messages, not parts of them.
  bool HasDebug(const std::string& s) {
    std::lock_guard lk(mu);
    return std::find(debug.begin(), debug.end(), s) != debug.end();
  }
};

// The table relies on defaults for the settings a case does not name. For example, a maximum EOF
// delay of 4999 is refused and 5000 accepted, because the read delay it is compared with defaults
// to 5000.
TEST(LoadEnvConfig, DefaultsAndChecksInOrder) {
  {
    Env env({});
    auto c = LoadEnvConfig();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c->FsBaseDir, "/var/castellan/gw.dir");
    EXPECT_EQ(c->FsRetentionTimeSec, 3600);
    EXPECT_EQ(c->FsRetentionSize, 100);
    EXPECT_EQ(c->FsMaxConcurrentQueues, 100);
    EXPECT_EQ(c->FsMaxEOFReadDelayMs, 300000);
    EXPECT_EQ(c->FsBackoffMaxMs, 30000);
    EXPECT_TRUE(c->FsEnableWriteRequeue);
    EXPECT_TRUE(c->SentryTracingEnabled);
    EXPECT_DOUBLE_EQ(c->SentryTracesSampleRate, 0.01);
  }
  // At least one variable is needed per case, since the failure text below prints the first one.
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    std::string want;  // "" accepted
  } cases[] = {
      {{{"FGW_FS_BASE_DIR", "spool"}}, "failed to parse FGW_FS_BASE_DIR: it must be an absolute path"},
      {{{"FGW_FS_BASE_DIR", ""}}, "failed to parse FGW_FS_BASE_DIR: it must be an absolute path"},
      {{{"FGW_FS_MAX_CONCURRENT_QUEUES", "1"}}, "failed to parse FGW_FS_MAX_CONCURRENT_QUEUES: it must be > 1"},
      {{{"FGW_FS_MAX_CONCURRENT_QUEUES", "2"}}, ""},
      {{{"FGW_FS_READ_DELAY_MS", "0"}}, "failed to parse FGW_FS_READ_DELAY_MS: it must be > 0"},
      {{{"FGW_FS_MAX_EOF_READ_DELAY_MS", "4999"}},
       "failed to parse FGW_FS_MAX_EOF_READ_DELAY_MS: it must be >= FGW_FS_READ_DELAY_MS"},
      {{{"FGW_FS_MAX_EOF_READ_DELAY_MS", "5000"}}, ""},
      {{{"FGW_FS_LOG_FILES_POLL_PERIOD_MS", "0"}}, "failed to parse FGW_FS_LOG_FILES_POLL_PERIOD_MS: it must be > 0"},
      {{{"FGW_FS_FAST_RETRY_DELAY_MS", "-3"}}, "failed to parse FGW_FS_FAST_RETRY_DELAY_MS: it must be > 0"},
      {{{"FGW_FS_FAST_RETRY_LIMIT", "-1"}}, "failed to parse FGW_FS_FAST_RETRY_LIMIT: it must be >= 0"},
      {{{"FGW_FS_FAST_RETRY_LIMIT", "0"}}, ""},
      {{{"FGW_FS_BACKOFF_START_MS", "0"}}, "failed to parse FGW_FS_BACKOFF_START_MS: it must be > 0"},
      {{{"FGW_FS_BACKOFF_MAX_MS", "499"}},
       "failed to parse FGW_FS_BACKOFF_MAX_MS: it must be >= FGW_FS_BACKOFF_START_MS"},
      {{{"FGW_FS_RETENTION_SIZE", "1000"}}, ""},
      {{{"FGW_FS_RETENTION_SIZE", "1001"}}, "invalid maxCount"},
      {{{"FGW_FS_RETENTION_SIZE", "-1"}}, "failed to parse FGW_FS_RETENTION_SIZE: it must be >= 0"},
      {{{"FGW_FS_RETENTION_TIME_SEC", "3600"}}, ""},
      {{{"FGW_FS_RETENTION_TIME_SEC", "3601"}}, "invalid ttl"},
      {{{"FGW_FS_RETENTION_TIME_SEC", "0"}}, ""},
      {{{"FGW_FS_RETENTION_TIME_SEC", "-1"}}, "invalid ttl"},
      {{{"FGW_FS_RETENTION_TIME_SEC", "-9223372036854775808"}}, "invalid ttl"},
      {{{"FGW_SENTRY_TRACES_SAMPLE_RATE", "1"}}, ""},
      {{{"FGW_SENTRY_TRACES_SAMPLE_RATE", "1.5"}}, "failed to parse FGW_SENTRY_TRACES_SAMPLE_RATE: it must be in [0,1]"},
      {{{"FGW_SENTRY_TRACES_SAMPLE_RATE", "-0.1"}}, "failed to parse FGW_SENTRY_TRACES_SAMPLE_RATE: it must be in [0,1]"},
      {{{"FGW_SENTRY_TRACES_SAMPLE_RATE", "NaN"}}, "failed to parse FGW_SENTRY_TRACES_SAMPLE_RATE: it must be in [0,1]"},
      // values that do not parse as their type
      {{{"FGW_FS_RETENTION_SIZE", "abc"}}, "failed to parse FGW_FS_RETENTION_SIZE: converting 'abc' to type int: invalid syntax"},
      {{{"FGW_FS_RETENTION_SIZE", ""}}, "failed to parse FGW_FS_RETENTION_SIZE: converting '' to type int: invalid syntax"},
      {{{"FGW_FS_RETENTION_SIZE", " 5"}}, "failed to parse FGW_FS_RETENTION_SIZE: converting ' 5' to type int: invalid syntax"},
      {{{"FGW_FS_RETENTION_SIZE", "0x10"}}, ""},
      {{{"FGW_FS_ENABLE_WRITE_REQUEUE", "yes"}},
       "failed to parse FGW_FS_ENABLE_WRITE_REQUEUE: converting 'yes' to type bool: invalid syntax"},
      {{{"FGW_SENTRY_TRACING_ENABLED", "F"}}, ""},
      {{{"FGW_SENTRY_TRACES_SAMPLE_RATE", "x"}},
       "failed to parse FGW_SENTRY_TRACES_SAMPLE_RATE: converting 'x' to type float: invalid syntax"},
      // the first failing check in order wins
      {{{"FGW_FS_BACKOFF_START_MS", "0"}, {"FGW_FS_READ_DELAY_MS", "0"}, {"FGW_FS_RETENTION_TIME_SEC", "9999"}},
       "failed to parse FGW_FS_READ_DELAY_MS: it must be > 0"},
      {{{"FGW_FS_RETENTION_SIZE", "5000"}, {"FGW_FS_RETENTION_TIME_SEC", "9999"}}, "invalid maxCount"},
  };
  for (const Case& c : cases) {
    Env env({});
    // Declared after env and therefore undone before it: these guards restore the unset state they
    // found, then env restores what was there before the test.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (auto& [k, v] : c.vars) set.push_back(std::make_unique<ScopedEnv>(k, v));
    auto cfg = LoadEnvConfig();
    // Success is mapped to an empty string, so one comparison serves accepted and refused values
    // alike.
    EXPECT_EQ(cfg.ok() ? std::string() : cfg.error().Message(), c.want) << c.vars[0].first << "=" << c.vars[0].second;
  }
  Env env({{"FGW_FS_RETENTION_SIZE", "0x10"}});
  EXPECT_EQ(LoadEnvConfig()->FsRetentionSize, 16);
  // Building this second Env unsets everything again, so the retention size of 0x10 is gone and
  // the ttl is the one bad setting left.
  Env bad({{"FGW_FS_RETENTION_TIME_SEC", "3601"}});
  // A null log function is an empty LogFunc, which is allowed. The bad setting surfaces when the
  // writer is built, before any Start, with the loader's message behind a prefix.
  auto w = NewFsWriter("id", nullptr, nullptr, OsFs());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "failed to load environment configuration: invalid ttl");
}

class WriterTest : public ::testing::Test {
 protected:
  // Reporting is set up once per process. Without a reset on both sides, a later test could find
  // it already initialised, with hooks that point to a recorder long destroyed.
  void SetUp() override { ResetReportingForTest(); }
  void TearDown() override { ResetReportingForTest(); }

  // Limits are passed as strings because they travel through the environment. The writer keeps
  // references to fs and to the clock in opts, so both must outlive it; tests therefore declare a
  // local file system before the writer.
  std::unique_ptr<FsWriter> Make(const char* size, const char* ttl, FsWriterOptions opts = {},
                                 FileSystem& fs = OsFs()) {
    // The earlier scope first: its end restores what it found, which must
    // not undo the new one.
    env_.reset();
    // Assigning without the reset would build the new Env first and destroy the old one second,
    // and the old guards would then overwrite the new settings.
    env_ = std::make_unique<Env>(std::initializer_list<std::pair<const char*, const char*>>{
        {"FGW_FS_BASE_DIR", spool_.c_str()}, {"FGW_FS_RETENTION_SIZE", size}, {"FGW_FS_RETENTION_TIME_SEC", ttl}});
    auto w = NewFsWriter("castellan-eventrelay", sinks_.Debug(), sinks_.Error(), fs, opts);
    EXPECT_TRUE(w.ok()) << w.error().Message();
    return std::move(*w);
  }

  TempDir tmp_;
  // Built from tmp_, so it has to be declared after it. The parent directories do not exist yet,
  // which leaves it to Start to create them.
  std::string spool_ = tmp_.path() + "/var/castellan/gw.dir";
  std::unique_ptr<Env> env_;
  Sinks sinks_;
  // The starting time shows up in file headers: createdTime is 1700000000 and, with a ttl of 180
  // seconds, outdateTime is 1700000180.
  FakeClock clock_{SysTime(std::chrono::seconds(1700000000))};
};

TEST_F(WriterTest, RotatesAtTheRecordLimitPerMethod) {
  auto w = Make("500", "180", {.clock = &clock_});
  // An Error converts to true when it is set, so ASSERT_FALSE on a call means that the call
  // succeeded.
  ASSERT_FALSE(w->Start());
  // Records 0 to 499 fill the first SERVER_STATS file and record 500 opens the second. The two log
  // records sent in between go to a file of their own, which makes three files and shows that the
  // limit counts per method.
  for (int i = 0; i < 501; ++i) {
    ASSERT_FALSE(w->Write("castellan_gw", "SERVER_STATS", "{\"n\":" + std::to_string(i) + "}"));
    if (i == 100 || i == 400) {
      // The payload must arrive byte for byte, with the angle brackets and the ampersand not
      // escaped.
      ASSERT_FALSE(SendJSON(*w, "castellan_gw", "EVENTRELAY_LOG", "[\"<&>\"]"));
    }
  }
  ASSERT_FALSE(w->Stop(true));

  nlohmann::json d = Decode(spool_);
  EXPECT_TRUE(d["tmp"].empty());
  ASSERT_EQ(d["files"].size(), 3u) << d.dump();
  for (auto& f : d["files"]) {
    EXPECT_EQ(f["header"]["maxCount"], 500);
    EXPECT_EQ(f["header"]["version"], 0);
    EXPECT_EQ(f["header"]["createdTime"], 1700000000);
    EXPECT_EQ(f["header"]["outdateTime"], 1700000180);
    EXPECT_EQ(f["header"]["size"], 17);
    EXPECT_EQ(f["name"].get<std::string>().rfind("castellan-eventrelay.castellan_gw.", 0), 0u);
  }
  auto stats = RecordsOf(d, "SERVER_STATS");
  ASSERT_EQ(stats.size(), 2u);
  ASSERT_EQ(stats[0].size(), 500u);
  ASSERT_EQ(stats[1].size(), 1u);
  EXPECT_EQ(stats[0][0], "{\"n\":0}");
  EXPECT_EQ(stats[0][499], "{\"n\":499}");
  EXPECT_EQ(stats[1][0], "{\"n\":500}");
  EXPECT_EQ(RecordsOf(d, "EVENTRELAY_LOG"), (std::vector<std::vector<std::string>>{{"[\"<&>\"]", "[\"<&>\"]"}}));
  EXPECT_TRUE(sinks_.Errors().empty());
}

TEST_F(WriterTest, ClosesAgedFilesOnTheTickAndRotatesByAge) {
  auto w = Make("500", "180", {.clock = &clock_});
  ASSERT_FALSE(w->Start());
  ASSERT_FALSE(w->Write("castellan_gw", "SERVER_STATS", "1"));
  // The file has to exist before the clock moves; created later, it would have a younger age than
  // the steps below count on.
  ASSERT_TRUE(Eventually([&] { return w->OpenFiles() == 1; }));
  // The ticker must be asleep before time is advanced, or its sleep would begin at the later time
  // and the tick would come too late. The same wait follows the next advance.
  clock_.WaitForSleepers(1);
  EXPECT_EQ(clock_.SleepHistory().front(), std::chrono::seconds(60)) << "180 s clamps to a 60 s tick";
  clock_.Advance(std::chrono::seconds(120));  // a tick at age 120: the file stays
  clock_.WaitForSleepers(1);
  ASSERT_FALSE(w->Write("castellan_gw", "SERVER_STATS", "2"));
  // Write returns once the record is queued. If the clock moved on before the writing thread came
  // to record 2, the file would already be 180 seconds old and the record would land in another
  // one.
  ASSERT_TRUE(Eventually([&] { return sinks_.HasDebug("writing new data: 2"); }));
  EXPECT_EQ(w->OpenFiles(), 1u);
  // The ticker went back to sleep at age 120 for 60 seconds, so this advance wakes it exactly when
  // the file reaches its limit of 180.
  clock_.Advance(std::chrono::seconds(60));  // age 180: closed by the tick
  EXPECT_TRUE(Eventually([&] { return w->OpenFiles() == 0; }));

  // A record for a file that reached its age before any tick saw it goes to a new file.
  ASSERT_FALSE(w->Write("castellan_gw", "SERVER_STATS", "3"));
  ASSERT_TRUE(Eventually([&] { return w->OpenFiles() == 1; }));
  clock_.Set(clock_.Now() + std::chrono::seconds(180));  // no sleeper wakes before the write
  ASSERT_FALSE(w->Write("castellan_gw", "SERVER_STATS", "4"));
  ASSERT_FALSE(w->Stop(true));
  auto recs = RecordsOf(Decode(spool_), "SERVER_STATS");
  // The files with "3" and "4" are equally long, so they are put into a fixed order before the
  // comparison.
  std::sort(recs.begin(), recs.end());
  EXPECT_EQ(recs, (std::vector<std::vector<std::string>>{{"1", "2"}, {"3"}, {"4"}}));
}

TEST_F(WriterTest, ZeroRetentionTimeGivesOneRecordPerFileAndNoTicker) {
  auto w = Make("500", "0", {.clock = &clock_});
  ASSERT_FALSE(w->Start());
  for (const char* r : {"a", "b", "c"}) ASSERT_FALSE(w->Write("castellan_gw", "M", r));
  // The count limit of 500 is far away; the files change because with a ttl of 0 each one is
  // outdated the moment it is created.
  ASSERT_FALSE(w->Stop(true));
  EXPECT_EQ(clock_.SleepHistory().size(), 0u);
  nlohmann::json d = Decode(spool_);
  ASSERT_EQ(d["files"].size(), 3u);
  for (auto& f : d["files"]) {
    EXPECT_EQ(f["records"].size(), 1u);
    EXPECT_EQ(f["header"]["outdateTime"], f["header"]["createdTime"]);
  }
}

TEST_F(WriterTest, StopFlushesQueuedWritesAndRefusesLaterOnes) {
  auto w = Make("500", "180");
  // Records may be queued before Start. A limit of 500 leaves room for all ten, which wait until
  // the writing thread runs.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(w->Write("castellan_gw", "M", std::to_string(i)));
  ASSERT_FALSE(w->Start());
  EXPECT_TRUE(std::filesystem::is_directory(spool_)) << "Start creates the spool with its parents";
  ASSERT_FALSE(w->Stop(true));
  EXPECT_EQ(RecordsOf(Decode(spool_), "M"),
            (std::vector<std::vector<std::string>>{{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}}));
  Error after = w->Write("castellan_gw", "M", "late");
  EXPECT_TRUE(after.Is(ErrWriterStopped));
  EXPECT_EQ(after.Message(), "writer is stopped");
  // A second Stop does nothing and reports no error.
  EXPECT_FALSE(w->Stop(true));
  EXPECT_TRUE(sinks_.HasDebug("write channel closed"));
  EXPECT_TRUE(sinks_.HasDebug("total written: 10"));
  EXPECT_TRUE(sinks_.HasDebug("new write request: 3"));
}

TEST_F(WriterTest, StopWithoutFlushEndsPromptly) {
  auto w = Make("1000", "180");
  ASSERT_FALSE(w->Start());
  // Producers write until the writer refuses them (bounded, so a writer that
  // never refuses fails the test instead of hanging it).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Counts records that Write accepted, which is not the number that reach a file: Stop(false) may
  // leave queued ones behind.
  std::atomic<int> written{0};
  std::atomic<int> stopped_errors{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < give_up) {
        Error e = w->Write("castellan_gw", "M", "x");
        // A producer ends on its first refusal and counts it once, so the total must come to
        // exactly 3. One that runs into give_up adds nothing, and the check on the total fails.
        if (e.Is(ErrWriterStopped)) {
          ++stopped_errors;
          return;
        }
        if (!e) ++written;
      }
    });
  }
  // Makes sure the writer is busy with records from all this traffic when Stop(false) is called.
  EXPECT_TRUE(Eventually([&] { return written.load() >= 100; }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(w->Stop(false));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "Stop(false) waits for nothing queued";
  for (auto& p : producers) p.join();
  EXPECT_EQ(stopped_errors.load(), 3) << "every producer's next write is refused";
  Error after = w->Write("castellan_gw", "M", "late");
  EXPECT_TRUE(after.Is(ErrWriterStopped)) << after.Message();
  // Whatever was written forms whole records.
  nlohmann::json d = Decode(spool_);
  for (auto& f : d["files"]) EXPECT_TRUE(f["error"].is_null());
}

TEST_F(WriterTest, FullQueueTimesOut) {
  // With a limit of 1 the queue has room for one record, and as the writer is not started, nothing
  // makes room for a second.
  auto w = Make("1", "180", {.write_timeout = std::chrono::milliseconds(50)});
  // The counters belong to the process and keep what earlier tests added, so the test compares
  // with the value from before.
  const uint64_t drops = ProcessCounters().QueueFullDrops;
  ASSERT_FALSE(w->Write("castellan_gw", "M", "fills the queue"));  // not started: nothing drains it
  EXPECT_EQ(ProcessCounters().QueueFullDrops, drops);
  auto t0 = std::chrono::steady_clock::now();
  Error e = w->Write("castellan_gw", "M", "waits");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_TRUE(e.Is(ErrWriteTimeout));
  EXPECT_EQ(e.Message(), "timeout exceeded");
  EXPECT_EQ(ProcessCounters().QueueFullDrops, drops + 1);
}

TEST_F(WriterTest, OversizedRecordIsDroppedAndDoesNotCount) {
  // The limit of 2 is the point of the test: if the refused record counted, the file would be full
  // after it and the large record would end up in a second file.
  auto w = Make("2", "180");
  const uint64_t written = ProcessCounters().RecordsWritten, errors = ProcessCounters().WriteErrors;
  ASSERT_FALSE(w->Start());
  ASSERT_FALSE(w->Write("castellan_gw", "M", "a"));
  // Write still succeeds here, because the size is checked on the writing thread; the failure
  // shows in the error sink and in WriteErrors.
  ASSERT_FALSE(w->Write("castellan_gw", "M", std::string(kMaxRecordSize + 1, 'x')));
  const std::string large(5000, 'b');  // larger than the scratch buffer
  ASSERT_FALSE(w->Write("castellan_gw", "M", large));
  ASSERT_FALSE(w->Stop(true));
  EXPECT_EQ(ProcessCounters().RecordsWritten, written + 2);
  EXPECT_EQ(ProcessCounters().WriteErrors, errors + 1);
  EXPECT_EQ(sinks_.Errors(), std::vector<std::string>{
                                 "failed to write data to file: data size 10485761 exceeds maximum 10485760: "
                                 "invalid message size"});
  EXPECT_EQ(RecordsOf(Decode(spool_), "M"), (std::vector<std::vector<std::string>>{{"a", large}}));
}

TEST_F(WriterTest, StartDirectoryErrors) {
  std::string file = tmp_.path() + "/plain";
  testing::WriteFileBytes(file, "x");
  struct Case {
    std::string dir, want;
  } cases[] = {
      {file, ""},  // an existing path is accepted whatever its kind
      {file + "/sub", "failed to verify that " + file + "/sub dir exists: stat " + file + "/sub: Not a directory"},
  };
  for (const Case& c : cases) {
    Env env({{"FGW_FS_BASE_DIR", c.dir.c_str()}});
    auto w = NewFsWriter("id", nullptr, nullptr, OsFs());
    ASSERT_TRUE(w.ok());
    Error e = (*w)->Start();
    EXPECT_EQ(e.Message(), c.want);
  }
  if (::geteuid() != 0) {
    Env env({{"FGW_FS_BASE_DIR", "/proc/fgw-no-such/dir"}});
    auto w = NewFsWriter("id", nullptr, nullptr, OsFs());
    // Calling rfind with position 0 and comparing with 0 tests that the message begins with the
    // prefix; the system's reason that follows is not compared.
    EXPECT_EQ((*w)->Start().Message().rfind("failed to create flogdir /proc/fgw-no-such/dir: ", 0), 0u);
  }
}

// Fails the first rename, so the first message finds no file.
class RenameOnceFails : public FileSystem {
 public:
  Result<std::unique_ptr<File>> OpenFile(const std::string& p, int f, mode_t m) override {
    return OsFs().OpenFile(p, f, m);
  }
  Result<std::unique_ptr<File>> Open(const std::string& p) override { return OsFs().Open(p); }
  Error Rename(const std::string& from, const std::string& to) override {
    // The exchange returns the old value, so one call sees false and fails while later calls go
    // through, even if several threads rename at once.
    if (!failed_.exchange(true)) return Error::New("rename refused");
    return OsFs().Rename(from, to);
  }
  Error Remove(const std::string& p) override { return OsFs().Remove(p); }
  Result<FileInfo> Stat(const std::string& p) override { return OsFs().Stat(p); }
  Error MkdirAll(const std::string& p, mode_t m) override { return OsFs().MkdirAll(p, m); }

 private:
  std::atomic<bool> failed_{false};
};

// The hooks keep a pointer to this object, so it is declared before the writers that call them.
struct RecordingReporting {
  std::mutex mu;
  int inits = 0;
  std::vector<std::string> reported, traces;
  Reporting Hooks() {
    struct T : Trace {
      RecordingReporting* r;
      std::string name;
      void End(const Error& err) override {
        // Traces end on the writing thread, so the list of the owning recorder is changed under
        // its lock.
        std::lock_guard lk(r->mu);
        r->traces.push_back(name + (err ? " error" : " ok"));
      }
    };
    Reporting rep;
    rep.report_error = [this](const std::string& m) {
      std::lock_guard lk(mu);
      reported.push_back(m);
    };
    rep.begin_trace = [this](std::string_view name) {
      auto t = std::make_unique<T>();
      t->r = this;
      t->name = name;
      return std::unique_ptr<Trace>(std::move(t));
    };
    return rep;
  }
};

TEST_F(WriterTest, FailedCreationDropsTheMessageReportsAndRetries) {
  RecordingReporting rec;
  // The DSN must reach the initializer unchanged, with its leading blank; a DSN counts as absent
  // when it is blank throughout.
  SetReportingInit([&](const EnvConfig& cfg) -> Result<Reporting> {
    ++rec.inits;
    EXPECT_EQ(cfg.SentryDsn, " https://key@errors.example/7");
    return rec.Hooks();
  });
  ScopedEnv dsn("FGW_SENTRY_DSN", nullptr);
  RenameOnceFails fs;
  env_ = std::make_unique<Env>(std::initializer_list<std::pair<const char*, const char*>>{
      {"FGW_FS_BASE_DIR", spool_.c_str()}, {"FGW_SENTRY_DSN", " https://key@errors.example/7"}});
  auto w = NewFsWriter("castellan-eventrelay", sinks_.Debug(), sinks_.Error(), fs);
  ASSERT_TRUE(w.ok());
  auto second = NewFsWriter("other", nullptr, nullptr, fs);  // initialisation happens once per process
  const uint64_t written = ProcessCounters().RecordsWritten, failed = ProcessCounters().WriteErrors;
  ASSERT_FALSE((*w)->Start());
  // The first rename fails, so there is no file for this record. It was queued with Write, which
  // does not hold failed records, and is lost; the next record tries again and gets a file.
  ASSERT_FALSE((*w)->Write("castellan_gw", "M", "lost"));
  ASSERT_FALSE((*w)->Write("castellan_gw", "M", "kept"));
  ASSERT_FALSE((*w)->Stop(true));
  EXPECT_EQ(ProcessCounters().RecordsWritten, written + 1);
  EXPECT_EQ(ProcessCounters().WriteErrors, failed + 1);

  EXPECT_EQ(rec.inits, 1);
  auto errors = sinks_.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("error creating file: failed to rename temporary file '", 0), 0u) << errors[0];
  // The reporting client gets the same text as the error sink, message for message.
  EXPECT_EQ(rec.reported, errors);
  EXPECT_EQ(rec.traces, (std::vector<std::string>{"fgw.writer.rotate_queue_file error",
                                                  "fgw.writer.rotate_queue_file ok"}));
  EXPECT_TRUE(sinks_.HasDebug("skipping..."));
  EXPECT_EQ(RecordsOf(Decode(spool_), "M"), (std::vector<std::vector<std::string>>{{"kept"}}));
}

// A file system that can be made full: a write then takes half of what it
// is given (a short write), and the next one fails with ENOSPC.
class FillableFs : public FileSystem {
 public:
  class file : public WrappedFile {
   public:
    file(std::unique_ptr<File> f, FillableFs& fs) : WrappedFile(std::move(f)), fs_(fs) {}
    Result<size_t> Write(const void* data, size_t n) override {
      if (!fs_.full) return inner().Write(data, n);
      // Half of a write goes through and the next call fails: of 12 bytes, 6 are taken, then the
      // rest meets ENOSPC and half_next is armed again for the next record. A write of one byte
      // fails at once, since half of it would be zero bytes.
      if (fs_.half_next.exchange(false) && n > 1) return inner().Write(data, n / 2);
      fs_.half_next = true;
      return Error::Errno("write " + Name(), ENOSPC);
    }

   private:
    FillableFs& fs_;
  };
  // Files opened for writing get the wrapper; Open passes the plain file through, so reading is
  // not affected by a full disk.
  Result<std::unique_ptr<File>> OpenFile(const std::string& p, int f, mode_t m) override {
    auto r = OsFs().OpenFile(p, f, m);
    if (!r.ok()) return r.error();
    return std::unique_ptr<File>(new file(std::move(*r), *this));
  }
  Result<std::unique_ptr<File>> Open(const std::string& p) override { return OsFs().Open(p); }
  Error Rename(const std::string& from, const std::string& to) override { return OsFs().Rename(from, to); }
  Error Remove(const std::string& p) override { return OsFs().Remove(p); }
  Result<FileInfo> Stat(const std::string& p) override { return OsFs().Stat(p); }
  Error MkdirAll(const std::string& p, mode_t m) override { return OsFs().MkdirAll(p, m); }

  // Atomic because the test thread flips it while the writing thread is writing.
  std::atomic<bool> full{false};
  std::atomic<bool> half_next{true};
};

// A full file system: the write that fails says so, with its cause; what
// could not be written is held (or left to a caller that keeps it) and goes
// into the spool, in order and whole, once there is room; what is held is
// bounded, oldest dropped first.
TEST_F(WriterTest, AFullFileSystemKeepsRecordsUntilThereIsRoom) {
  // Declared before the writer because its open files refer to it until the writer closes them.
  FillableFs fs;
  auto w = Make("500", "180", {}, fs);
  ASSERT_FALSE(w->Start());
  ASSERT_FALSE(w->WriteWait("castellan_gw", "M", "first", {}));
  fs.full = true;
  Error err = w->WriteWait("castellan_gw", "M", "second", {});
  ASSERT_TRUE(err);
  // The record is a frame of 6 bytes plus the 6 bytes of "second", so the half that went through
  // is 6 of 12.
  EXPECT_NE(err.Message().find("failed to write data to file: short write (6 of 12 bytes): write "), std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("No space left on device"), std::string::npos) << err.Message();
  EXPECT_EQ(w->Kept(), 1u);
  WriteOptions callers;
  callers.keep = false;
  EXPECT_TRUE(w->WriteWait("castellan_gw", "M", "callers", callers));
  EXPECT_EQ(w->Kept(), 1u) << "a record its caller keeps is not held twice";
  // Method N has no file yet, and creating one needs a write as well, so this record fails at an
  // earlier step than "second" and is held all the same.
  EXPECT_TRUE(w->WriteWait("castellan_gw", "N", "third", {}));  // a new file cannot be made either
  EXPECT_EQ(w->Kept(), 2u);
  fs.full = false;
  // This success brings the held records out with it, ahead of "fourth" in the file for M; when
  // the call returns, nothing is held any more.
  EXPECT_FALSE(w->WriteWait("castellan_gw", "M", "fourth", {}));
  EXPECT_EQ(w->Kept(), 0u);
  ASSERT_FALSE(w->Stop(true));
  const auto d = Decode(spool_);
  // The file decodes without an error, so the half records that the failed appends left behind are
  // gone from it. "callers" is absent because its caller chose to keep it.
  EXPECT_EQ(RecordsOf(d, "M"), (std::vector<std::vector<std::string>>{{"first", "second", "fourth"}}));
  EXPECT_EQ(RecordsOf(d, "N"), (std::vector<std::vector<std::string>>{{"third"}}));

  // The bound: the oldest held records go first, counted and said.
  FillableFs full;
  full.full = true;
  auto b = Make("500", "180", {}, full);
  ASSERT_FALSE(b->Start());
  const uint64_t dropped = ProcessCounters().KeptDropped;
  // 1003 records fail and 1000 may be held, so 0, 1 and 2 are dropped and 3 to 1002 remain. They
  // are too short to come near the bound on bytes.
  for (size_t i = 0; i < FsWriter::kKeptMax + 3; ++i) (void)b->WriteWait("castellan_gw", "M", std::to_string(i), {});
  EXPECT_EQ(b->Kept(), FsWriter::kKeptMax);
  EXPECT_EQ(ProcessCounters().KeptDropped, dropped + 3);
  full.full = false;
  ASSERT_FALSE(b->WriteWait("castellan_gw", "M", "last", {}));
  ASSERT_FALSE(b->Stop(true));
  // A multiset, so that a held record written twice would show as a difference. The spool still
  // has the files of the first writer, which is why their records for M are expected too.
  std::multiset<std::string> got;
  for (const auto& file : RecordsOf(Decode(spool_), "M")) got.insert(file.begin(), file.end());
  std::multiset<std::string> want = {"first", "second", "fourth", "last"};
  for (size_t i = 3; i < FsWriter::kKeptMax + 3; ++i) want.insert(std::to_string(i));
  EXPECT_EQ(got, want);
}

// What an append left behind, as the next process finds it.
TEST(RecordWrittenAt, WholeMissingOrCutShort) {
  TempDir tmp;
  const std::string path = tmp.path() + "/q.log";
  const std::string head = "HEADER";
  // The frame is four length bytes, most significant first, between two 0x7e bytes; here the
  // length is 5. The size 6 is passed explicitly because the zero bytes would otherwise end the
  // string early.
  const std::string rec = std::string("\x7e\0\0\0\x05\x7e", 6) + "hello";
  struct Case {
    const char* name;
    std::string file;
    bool written;
    // Shows whether the file was cut. With a head of 6 bytes and a record of 11, the cut file
    // shrinks from 14 back to 6, while a different whole record stays in place at 17.
    size_t size_after;
  } cases[] = {
      {"whole", head + rec, true, head.size() + rec.size()},
      {"nothing appended", head, false, head.size()},
      {"cut short", head + rec.substr(0, 8), false, head.size()},
      {"another record there", head + std::string("\x7e\0\0\0\x05\x7e", 6) + "olleh", false,
       head.size() + rec.size()},
  };
  for (const auto& c : cases) {
    testing::WriteFileBytes(path, c.file);
    auto r = RecordWrittenAt(path, head.size(), "hello");
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.written) << c.name;
    EXPECT_EQ(testing::ReadFileBytes(path).size(), c.size_after) << c.name;
  }
  std::filesystem::remove(path);
  auto gone = RecordWrittenAt(path, 6, "hello");
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(*gone) << "a file the forwarder took held only whole records";
}

TEST_F(WriterTest, ReportingFollowsTheDsnAndTracingSwitch) {
  struct Case {
    const char* dsn;
    const char* tracing;
    bool init_fails;
    int want_inits;
    std::vector<std::string> want_errors;
  } cases[] = {
      {"   ", "true", false, 0, {}},
      {"https://k@e/1", "false", false, 1, {}},
      {"https://k@e/1", "true", true, 1, {"failed to initialize fgw sentry client: no route"}},
  };
  for (const Case& c : cases) {
    // Initialisation happens once per process, so without this reset the second and third case
    // would never call their own initializer.
    ResetReportingForTest();
    RecordingReporting rec;
    SetReportingInit([&](const EnvConfig&) -> Result<Reporting> {
      ++rec.inits;
      if (c.init_fails) return Error::New("no route");
      return rec.Hooks();
    });
    Sinks sinks;
    Env env({{"FGW_FS_BASE_DIR", spool_.c_str()}, {"FGW_SENTRY_DSN", c.dsn}, {"FGW_SENTRY_TRACING_ENABLED", c.tracing}});
    auto w = NewFsWriter("castellan-eventrelay", nullptr, sinks.Error(), OsFs());
    // A reporting client that fails to start costs one line in the error sink and nothing else:
    // the writer is still built and still takes records.
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE((*w)->Start());
    ASSERT_FALSE((*w)->Write("castellan_gw", "M", "x"));
    ASSERT_FALSE((*w)->Stop(true));
    EXPECT_EQ(rec.inits, c.want_inits) << c.dsn;
    EXPECT_EQ(sinks.Errors(), c.want_errors) << c.dsn;
    // Stays empty for a different reason in each case: no initializer call, tracing switched off,
    // or no hooks because the initializer failed.
    EXPECT_TRUE(rec.traces.empty()) << c.dsn;
  }
}

TEST_F(WriterTest, ConcurrentProducersLoseNothing) {
  auto w = Make("1000", "3600");
  ASSERT_FALSE(w->Start());
  constexpr int kThreads = 4, kEach = 2500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_FALSE(w->Write("castellan_gw", "M", fmt::format("{}-{}", t, i)));
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_FALSE(w->Stop(true));
  // Each record text is unique, from "0-0" to "3-2499", so 10000 distinct entries mean that none
  // was lost.
  std::set<std::string> seen;
  for (auto& file : RecordsOf(Decode(spool_), "M")) {
    EXPECT_LE(file.size(), 1000u);
    seen.insert(file.begin(), file.end());
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

struct CommandResult {
  int status = -1;
  std::string out, err;
};

CommandResult RunFgwcat(const std::string& args) {
  TempDir tmp;
  std::string err_file = tmp.path() + "/stderr";
  // popen delivers standard output alone, so standard error goes to a file that is read after the
  // tool has ended.
  std::string cmd = std::string(EVR_FGWCAT) + " " + args + " 2>" + err_file;
  FILE* p = ::popen(cmd.c_str(), "r");
  CommandResult r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // Stays -1 if the tool was ended by a signal, which no expected exit status matches.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = testing::ReadFileBytes(err_file);
  return r;
}

TEST_F(WriterTest, FgwcatPrintsRecordsAndNamesBadFiles) {
  auto w = Make("500", "180", {.clock = &clock_});
  ASSERT_FALSE(w->Start());
  ASSERT_FALSE(w->Write("castellan_gw", "SERVER_STATS", R"({"a":1})"));
  ASSERT_FALSE(w->Write("castellan_gw", "EVENTRELAY_LOG", "[1]"));
  ASSERT_FALSE(w->Write("castellan_gw", "SERVER_STATS", R"({"a":2})"));
  ASSERT_FALSE(w->Stop(true));

  CommandResult only = RunFgwcat("-m SERVER_STATS " + spool_);
  EXPECT_EQ(only.status, 0) << only.err;
  EXPECT_EQ(only.out, "{\"a\":1}\n{\"a\":2}\n");

  CommandResult all = RunFgwcat(spool_);
  EXPECT_EQ(all.status, 0) << all.err;
  // The order in which the tool visits files of different methods is not fixed, so the test
  // compares the length of the output and looks for single lines.
  EXPECT_EQ(all.out.size(), std::string("{\"a\":1}\n{\"a\":2}\n[1]\n").size());
  EXPECT_NE(all.out.find("[1]\n"), std::string::npos);

  CommandResult list = RunFgwcat("-l " + spool_);
  EXPECT_EQ(list.status, 0);
  // The last columns are the number of records, the creation time and the time 180 seconds later
  // at which the file is outdated.
  EXPECT_NE(list.out.find("\tcastellan_gw\tSERVER_STATS\t2\t1700000000\t1700000180\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\tcastellan_gw\tEVENTRELAY_LOG\t1\t1700000000\t1700000180\n"), std::string::npos);

  // A bad header, a damaged record and a file being created.
  const std::string uuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
  std::string bad_header = spool_ + "/castellan-eventrelay.castellan_gw.BAD." + uuid + ".log";
  // Four zero bytes are read as a header size of 0, which is refused.
  testing::WriteFileBytes(bad_header, std::string("\0\0\0\0", 4));
  auto q = ParseFQueueName(spool_, "castellan-eventrelay.castellan_gw.DAMAGED." + uuid + ".log");
  ASSERT_TRUE(q.ok());
  FQueueHeader h;
  h.set_maxcount(5);
  h.set_createdtime(1700000000);
  ASSERT_TRUE(q->Create(OsFs(), h).ok());
  // Appends 8 bytes: a whole record "x" (a frame of 6 bytes plus 1) and one stray byte. The reader
  // prints "x" as record 1 and then finds 1 of the 6 frame bytes of record 2.
  testing::WriteFileBytes(q->String(), testing::ReadFileBytes(q->String()) + std::string("\x7e\0\0\0\x01\x7ex\x55", 8));
  testing::WriteFileBytes(spool_ + "/castellan-eventrelay.castellan_gw.TMP." + uuid + ".log_tmp", "");
  CommandResult bad = RunFgwcat(spool_);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find(bad_header + ": invalid header size 0"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find(q->String() + ": record 2: record cut short: 1 of 6 frame bytes"), std::string::npos) << bad.err;
  // A file still under its temporary name is passed over in silence, although it is empty and has
  // no valid header.
  EXPECT_EQ(bad.err.find("TMP"), std::string::npos);
  EXPECT_NE(bad.out.find("x\n"), std::string::npos) << "records before the damage are printed";
  EXPECT_NE(bad.out.find("{\"a\":2}\n"), std::string::npos);

  CommandResult missing = RunFgwcat(tmp_.path() + "/nowhere");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "fgwcat: " + tmp_.path() + "/nowhere: No such file or directory\n");
}

// A writer killed with SIGKILL leaves only complete queue files under their
// final names, at most one "_tmp" file, and at most a cut last record.
TEST_F(WriterTest, SigkillLeavesReadableFiles) {
  for (int round = 0; round < 3; ++round) {
    TempDir tmp;
    std::string spool = tmp.path() + "/spool";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("FGW_FS_BASE_DIR", spool.c_str(), 1);
      ::setenv("FGW_FS_RETENTION_SIZE", "7", 1);
      ::setenv("FGW_FS_RETENTION_TIME_SEC", "180", 1);
      auto w = NewFsWriter("castellan-eventrelay", nullptr, nullptr, OsFs());
      // The child leaves through _exit so that it does not run the exit handlers it inherited from
      // the test process. Status 3 then shows up in the parent as a child that was not killed.
      if (!w.ok() || (*w)->Start()) ::_exit(3);
      // Runs until the kill. Files of 7 records and sizes from 100 to 999 bytes make the writer
      // rotate often, so the signal can strike during an append as well as during the creation of
      // a file.
      for (uint64_t i = 0;; ++i) {
        (void)(*w)->Write("castellan_gw", i % 3 ? "A" : "B", std::string(100 + i % 900, 'r'));
      }
    }
    // The three rounds wait 150, 220 and 290 ms, so the kill comes at different points of the
    // work.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with " << status;

    size_t tmp_files = 0, complete = 0;
    for (const std::string& name : ListDir(spool)) {
      if (name.ends_with("_tmp")) {
        ++tmp_files;
        continue;
      }
      auto q = ParseFQueueName(spool, name);
      ASSERT_TRUE(q.ok()) << name;
      auto r = q->OpenRead(OsFs());
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().Message();
      std::string data;
      size_t n = 0;
      for (;;) {
        // There are three outcomes: an error, accepted only if it says the record was cut short;
        // false at a clean end of the file; true for a whole record, which is counted.
        auto rec = ReadRecord(*r->file, data);
        if (!rec.ok()) {
          EXPECT_NE(rec.error().Message().find("cut short"), std::string::npos) << rec.error().Message();
          break;
        }
        if (!*rec) break;
        ++n;
      }
      EXPECT_LE(n, 7u);
      ++complete;
    }
    // One thread creates the files, one after the other, so a kill can interrupt a single creation
    // at most.
    EXPECT_LE(tmp_files, 1u);
    // Guards against an empty pass: a child that had written nothing would satisfy the checks
    // above.
    EXPECT_GT(complete, 0u);
  }
}

}  // namespace
}  // namespace evr::fgw
