// RuleStats, the rule interface the collector holds, and ruleProcessor, the
// loop of a rule with a thread of its own: it takes batches of events from
// the rule's queue and serves Len and Incidents on that thread, so the rule's
// state needs no lock. Len, Incidents and Close may be called from any thread.
#pragma once

#include <memory>
#include <vector>

#include "core/chan.h"
#include "stats/incident.h"

namespace evr::stats {

// The rule interface the collector holds.
class RuleStats {
 public:
  virtual ~RuleStats() = default;
  // Number of keys in the table. Blocks until served; 0 after Close.
  virtual int Len() = 0;
  // This call's incidents: up to n key incidents (none for n <= 0), then the
  // aggregate when it is not zero. Blocks until served; empty after Close.
  virtual std::vector<Incident> Incidents(int n) = 0;
  // For the last report before exit, once the event sources have stopped:
  // counts every event still waiting in the rule's queue, then answers as
  // Len. Blocks until served; 0 after Close.
  virtual int Drain() = 0;
  // The last report before exit: counts what still waits in the rule's
  // queue, then up to n key incidents (none for n <= 0), then every other key
  // folded into the aggregate, which follows when it is not zero; the table
  // is empty afterwards. Blocks until served; empty after Close.
  virtual std::vector<Incident> FinalIncidents(int n) = 0;
  virtual void Close() = 0;
};

// The loop of a rule with a thread of its own: Derived supplies
// process(batch, now) and incidents(n, now, all).
template <class Event, class Derived>
class ruleProcessor : public RuleStats {
 public:
  // The processor loop; returns after Close.
  explicit ruleProcessor(std::shared_ptr<Chan<Event>> producer)
      : producer_(std::move(producer)), notifier_(std::make_shared<Notifier>()), requests_(1) {
    requests_.SetNotifier(notifier_);
    producer_->SetNotifier(notifier_);
    batch_.reserve(kBatch);
  }

  void Processor() {
    bool producing = true;
    for (;;) {
      uint64_t seen = notifier_->Seq();
      if (auto fn = requests_.TryPop()) {
        (*fn)();
        continue;
      }
      if (requests_.Drained()) return;
      if (producing) {
        batch_.clear();
        if (producer_->PopMany(batch_, kBatch) > 0) {
          static_cast<Derived*>(this)->process(batch_, nowFn());
          continue;
        }
        if (producer_->Drained()) producing = false;
      }
      // Under load the next event is usually a moment away: look again for a
      // few microseconds before sleeping, so producers rarely need to wake us.
      bool moved = false;
      for (int i = 0; i < kSpin && !moved; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        moved = notifier_->Seq() != seen;
      }
      if (!moved) notifier_->Wait(seen);
    }
  }

  int Len() override {
    int out = 0;
    call([&] { out = static_cast<Derived*>(this)->events().Len(); });
    return out;
  }
  std::vector<Incident> Incidents(int n) override {
    std::vector<Incident> out;
    call([&] { out = static_cast<Derived*>(this)->incidents(n, nowFn()); });
    return out;
  }
  int Drain() override {
    int out = 0;
    call([&] {
      countQueued();
      out = static_cast<Derived*>(this)->events().Len();
    });
    return out;
  }
  std::vector<Incident> FinalIncidents(int n) override {
    std::vector<Incident> out;
    call([&] {
      countQueued();
      out = static_cast<Derived*>(this)->incidents(n, nowFn(), true);
    });
    return out;
  }
  void Close() override { requests_.Close(); }

 private:
  static constexpr size_t kBatch = 128;
  static constexpr int kSpin = 256;
  // Counts everything in the producer queue now (processor thread).
  void countQueued() {
    for (;;) {
      batch_.clear();
      if (producer_->PopMany(batch_, kBatch) == 0) return;
      static_cast<Derived*>(this)->process(batch_, nowFn());
    }
  }
  // Runs fn on the processor thread and waits for it to finish.
  template <class F>
  void call(F&& fn) {
    auto reply = std::make_shared<Chan<bool>>(1);
    if (!requests_.Push([&fn, reply] {
          fn();
          reply->TryPush(true);
        }))
      return;
    (void)reply->Pop();
  }

  std::shared_ptr<Chan<Event>> producer_;
  std::shared_ptr<Notifier> notifier_;
  Chan<std::function<void()>> requests_;
  std::vector<Event> batch_;  // processor thread only
};

}  // namespace evr::stats
