#include "logger/logger.h"

#include <regex>

#include <gtest/gtest.h>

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
