// Test support: a logger core that keeps every entry it is given as the line
// "LEVEL message", for tests that check what a component logged. Safe for
// concurrent Write calls.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace evr::logger {

class LineRecorder : public Core {
 public:
  explicit LineRecorder(Level min = Level::Debug) : min_(min) {}
  bool Enabled(Level l) const override { return l >= min_; }
  void Write(const Entry& e) override {
    std::lock_guard lk(mu_);
    lines_.push_back(std::string(LevelName(e.level)) + " " + e.message);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  const Level min_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace evr::logger
