#include "logger/logger.h"

#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "core/child_process_test.h"

namespace evr::logger {
namespace {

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

}  // namespace
}  // namespace evr::logger
