#include "reporter/sentry_sink.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/child_process_test.h"
#include "core/quote.h"
#include "core/scratch_dir_test.h"
#include "reporter/test_server.h"

namespace evr::reporter {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using evr::testing::RunCaptured;
using logger::Configure;
using logger::Core;
using logger::Entry;
using logger::Int;
using logger::L;
using logger::Level;
using logger::LogConfig;
using logger::Logger;
using logger::LoggerOptions;
using logger::S;
using logger::SetS;
using testing::EnvelopeLines;
using testing::TestServer;

class Recorder : public Core {
 public:
  bool Enabled(Level) const override { return true; }
  void Write(const Entry& e) override { entries.push_back(e); }
  std::vector<Entry> entries;
};

using TagFiles = evr::testing::ScratchDirTest;

json Payload(const testing::Request& r) {
  auto lines = EnvelopeLines(r.body);
  return lines.size() == 3 ? json::parse(lines[2]) : json();
}

TEST_F(TagFiles, LoadSentryTagsRules) {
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

  struct Bad {
    std::string path;
    const char* message;
  } bad[] = {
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
    EXPECT_EQ(e.fields[0].json, QuoteLogJSON(b.path));
    EXPECT_EQ(e.fields[1].key, "error");
  }
  // The file is optional: its absence is no error (and no error report).
  rec->entries.clear();
  EXPECT_TRUE(LoadSentryTags(Path("missing.json")).empty());
  for (const Entry& e : rec->entries) EXPECT_LT(e.level, Level::Warn) << e.message;
}

// The same error 300 times within one 10-minute window: 1-100, 200, 300.
TEST(SentrySink, ReportSamplingPerLevelAndMessage) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  TestServer server;
  auto r = RunCaptured([&] {
    FakeClock clock(SysTime(std::chrono::minutes(10) * 2833333));  // start of a window
    Configure(LogConfig{.log_files = {"stderr"}});
    ASSERT_FALSE(Init({.dsn = server.DSN(), .queue_size = 1000}, std::chrono::seconds(5)));
    ASSERT_FALSE(AddSentryHandler(Current(), SinkOptions{}, clock));
    for (int i = 1; i <= 300; ++i) {
      S().Errorw("same failure", {Int("i", i)});
      if (i == 150) S().Error("another failure");  // its own counter
    }
    clock.Advance(std::chrono::minutes(10));
    S().Errorw("same failure", {Int("i", 301)});  // a new window starts afresh
    EXPECT_TRUE(Current()->Flush(std::chrono::seconds(10)));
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
  std::sort(seen.begin(), seen.end());
  std::vector<int64_t> want;
  for (int i = 1; i <= 100; ++i) want.push_back(i);
  want.insert(want.end(), {200, 300, 301});
  EXPECT_EQ(seen, want);
  EXPECT_EQ(others, 1);
  // All 300 entries still reached the log (per-second thinning aside).
  EXPECT_NE(r.err.find("\tERROR\tsame failure\t{\"i\": 1}\n"), std::string::npos);
}

TEST(SentrySink, GivenSamplingBreadcrumbsAndKeptClient) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  TestServer first, second;
  auto r = RunCaptured([&] {
    Configure(LogConfig{.log_files = {"stderr"}});
    ASSERT_FALSE(Init({.dsn = first.DSN(), .max_breadcrumbs = 10}, std::chrono::seconds(5)));
    auto attached = Current();
    const SinkOptions sampling{.tags_file = "", .sampling_first = 3, .sampling_thereafter = 2};
    ASSERT_FALSE(AddSentryHandler(attached, sampling));
    EXPECT_TRUE(AddSentryHandler(nullptr, sampling));
    for (int i = 0; i < 12; ++i) S().Infof("step {}", i);  // distinct texts: all become breadcrumbs
    S().Warn("a warning");
    S().Debug("debug is no breadcrumb");
    L().Error("field logger: not reported");
    // Another client becomes current (as the file gateway's does); the sink
    // keeps the one it was attached with.
    std::shared_ptr<Client> gw;
    ASSERT_FALSE(Client::New({.dsn = second.DSN()}, &gw));
    SetCurrent(gw);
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
    ASSERT_EQ(e["message"], "burst");
    if (e["extra"]["i"] == 1) firstEvent = e;
    seen.push_back(e["extra"]["i"].get<int64_t>());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 5, 7, 9}));
  auto crumbs = firstEvent["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 10u);  // newest ten before the event
  EXPECT_EQ(crumbs[0]["message"], "step 3");
  EXPECT_EQ(crumbs[8]["message"], "step 11");
  EXPECT_EQ(crumbs[9]["message"], "a warning");
  EXPECT_EQ(crumbs[9]["level"], "warning");
  EXPECT_EQ(firstEvent["tags"]["component"], "system");
}

}  // namespace
}  // namespace evr::reporter
