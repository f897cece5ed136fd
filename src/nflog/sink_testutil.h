// Test helper: a PacketSink that keeps what it is given and checks the
// bracketing contract (Count only between Begin and End, no nested Begin).
// Safe to read from a test thread while the receiving thread counts.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "nflog/packet.h"

namespace evr::nflog {

class RecordingSink : public PacketSink {
 public:
  void Begin() override {
    std::lock_guard lk(mu_);
    if (open_) misuse_ = true;
    open_ = true;
    ++begins_;
  }
  void Count(const Packet& p) override {
    std::lock_guard lk(mu_);
    if (!open_) misuse_ = true;
    got_.push_back(p);
  }
  void End() override {
    std::lock_guard lk(mu_);
    if (!open_) misuse_ = true;
    open_ = false;
  }

  // Takes what was counted so far.
  std::vector<Packet> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(got_, {});
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  int Begins() const {
    std::lock_guard lk(mu_);
    return begins_;
  }
  bool Open() const {
    std::lock_guard lk(mu_);
    return open_;
  }
  // Whether the contract was broken at any time.
  bool Misused() const {
    std::lock_guard lk(mu_);
    return misuse_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Packet> got_;
  int begins_ = 0;
  bool open_ = false;
  bool misuse_ = false;
};

}  // namespace evr::nflog
