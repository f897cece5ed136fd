// Test helper: installs a recording logger for the life of the object and
// restores the previous one afterwards.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace evr::testing {

// Replaces the process-wide logger with one whose core appends the level and message of each entry
// to a list, which tests then query. Writers append under the core's mutex and Lines copies the
// list under the same mutex; the other queries work on such a copy, so logging may go on while
// they search.
class LogCapture {
 public:
  struct Line {
    logger::Level level;
    std::string message;
  };
  LogCapture() : core_(std::make_shared<Rec>()) {
    // The empty deleter makes this a non-owning pointer: releasing prev_ does not delete the
    // logger.
    prev_ = std::shared_ptr<logger::Logger>(&logger::S(), [](logger::Logger*) {});
    logger::SetS(std::make_shared<logger::Logger>(core_, logger::LoggerOptions{}));
  }
  // Installs a new Logger built from the previous one's core and options, not the earlier object
  // itself.
  ~LogCapture() { logger::SetS(std::make_shared<logger::Logger>(prev_->core(), prev_->options())); }

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->lines;
  }
  bool Has(logger::Level lvl, const std::string& text) const {
    auto v = Lines();
    return std::any_of(v.begin(), v.end(), [&](const Line& x) { return x.level == lvl && x.message == text; });
  }
  bool HasPrefix(const std::string& prefix) const {
    auto v = Lines();
    // Searching backwards from position 0 can match only at the start.
    return std::any_of(v.begin(), v.end(), [&](const Line& x) { return x.message.rfind(prefix, 0) == 0; });
  }
  size_t CountAtLeast(logger::Level lvl) const {
    auto v = Lines();
    return std::count_if(v.begin(), v.end(), [&](const Line& x) { return x.level >= lvl; });
  }
  std::string Dump() const {
    std::string s;
    for (auto& l : Lines()) s += std::string(logger::LevelName(l.level)) + " " + l.message + "\n";
    return s;
  }

 private:
  struct Rec : logger::Core {
    bool Enabled(logger::Level) const override { return true; }
    void Write(const logger::Entry& e) override {
      std::lock_guard<std::mutex> l(mu);
      lines.push_back({e.level, e.message});
    }
    mutable std::mutex mu;
    std::vector<Line> lines;
  };
  std::shared_ptr<Rec> core_;
  std::shared_ptr<logger::Logger> prev_;
};

}  // namespace evr::testing
