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

struct ruleSection;

// What a submission does with the incidents it takes out of a rule. Both
// calls come on the rule's thread (or under the rule's lock), one right
// after the other: Begin just before the rule's tables change, Take with
// what was taken out of them.
class incidentTaker {
 public:
  virtual ~incidentTaker() = default;
  virtual void Begin(ruleSection* section) = 0;
  virtual void Take(ruleSection* section, std::vector<Incident> list) = 0;
};

// Collects what it is given (for Incidents and FinalIncidents).
class listTaker : public incidentTaker {
 public:
  void Begin(ruleSection*) override {}
  void Take(ruleSection*, std::vector<Incident> list) override {
    for (Incident& i : list) out.push_back(std::move(i));
  }
  std::vector<Incident> out;
};

// The rule interface the collector holds.
class RuleStats {
 public:
  virtual ~RuleStats() = default;
  // Takes this submission's incidents out of the rule and gives them to t
  // (see Incidents and FinalIncidents, which final chooses between). Blocks
  // until served; nothing after Close.
  virtual void Take(int n, bool final, incidentTaker& t) = 0;
  // Moves the rule's table and aggregate into section (memory that outlives
  // the process), taking over what it holds. Before any event is counted.
  virtual void Attach(ruleSection& section) = 0;
  // Number of keys in the table. Blocks until served; 0 after Close.
  virtual int Len() = 0;
  // This call's incidents: up to n key incidents (none for n <= 0), then the
  // aggregate when it is not zero. Blocks until served; empty after Close.
  std::vector<Incident> Incidents(int n) {
    listTaker t;
    Take(n, false, t);
    return std::move(t.out);
  }
  // For the last report before exit, once the event sources have stopped:
  // counts every event still waiting in the rule's queue, then answers as
  // Len. Blocks until served; 0 after Close.
  virtual int Drain() = 0;
  // The last report before exit: counts what still waits in the rule's
  // queue, then up to n key incidents (none for n <= 0), then every other key
  // folded into the aggregate, which follows when it is not zero; the table
  // is empty afterwards. Blocks until served; empty after Close.
  std::vector<Incident> FinalIncidents(int n) {
    listTaker t;
    Take(n, true, t);
    return std::move(t.out);
  }
  virtual void Close() = 0;
};

// The loop of a rule with a thread of its own: Derived supplies
// process(batch, now), incidents(n, now, all) and section().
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
  void Take(int n, bool final, incidentTaker& t) override {
    call([&] {
      if (final) countQueued();
      Derived& d = *static_cast<Derived*>(this);
      t.Begin(d.section());
      t.Take(d.section(), d.incidents(n, nowFn(), final));
    });
  }
  int Drain() override {
    int out = 0;
    call([&] {
      countQueued();
      out = static_cast<Derived*>(this)->events().Len();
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
