// The two rule kinds. A packet rule's table, report book-keeping and
// aggregate record are guarded by the rule's lock: the listener's receiving
// thread counts into them directly (PacketSink), one kernel batch per lock,
// and Len and Incidents take the same lock from any thread. A request rule
// has one processor thread (Processor) that alone owns its state; Len and
// Incidents are served on that thread. Close ends both.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "core/batch_journal.h"
#include "core/mutex.h"
#include "nflog/packet.h"
#include "reqwarden/request.h"
#include "stats/incident.h"
#include "stats/rule_processor.h"

namespace evr::stats {

using eventKeyFunc = eventKey (*)(const nflog::Packet&);

// A packet rule: counted on the thread that receives its packets, under the
// rule's lock, with no thread of its own.
class PacketRuleStats : public RuleStats, public nflog::PacketSink {
 public:
  PacketRuleStats(int limit, Incident tmpl, eventKeyFunc keyFn);

  // PacketSink: the receiving thread's side. Count holds each packet back
  // for a few more packets of the batch while its table slot is loaded (see
  // limitedMap::PrefetchSlot); End counts what is left. Packets are counted
  // in the order they came, all before End returns.
  void Begin() override EVR_ACQUIRE(mu_) {
    mu_.lock();
    now_ = nowFn();
  }
  void Count(const nflog::Packet& p) override EVR_REQUIRES(mu_);
  void End() override EVR_RELEASE(mu_);

  // RuleStats: any thread.
  int Len() override;
  void Take(int n, bool final, incidentTaker& t) override;
  void Attach(ruleSection& section) override;
  // Packets are counted as they are received: nothing waits.
  int Drain() override { return Len(); }
  void Close() override;

  // Counts one packet dated now. The caller holds the lock (between Begin
  // and End) or is the only thread using this rule.
  void process(const nflog::Packet& p, SysTime now);
  // The rule's incidents as Incidents builds them (FinalIncidents when all is
  // set), without the lock; same condition as process.
  std::vector<Incident> incidents(int n, SysTime now, bool all = false);
  limitedMap<PacketStats>& events() { return builder_.events; }
  incidentBuilder<PacketStats>& builder() { return builder_; }

 private:
  Mutex mu_;
  // Guarded by mu_ once the rule is shared: process and incidents run under
  // it, or on a rule no other thread uses (which the analysis cannot tell).
  incidentBuilder<PacketStats> builder_;
  PacketStats own_dropped_;
  PacketStats* dropped_ = &own_dropped_;  // the aggregate: own_dropped_ or in the section
  ruleSection* section_ = nullptr;
  BatchJournal* journal_ = nullptr;  // the section's: marks each packet counted
  SysTime now_ EVR_GUARDED_BY(mu_){};  // the clock reading of the batch being counted
  bool closed_ EVR_GUARDED_BY(mu_) = false;
  // Packets of the current batch not yet counted: a ring, oldest at head_.
  struct held {
    eventKey key;
    uint64_t hash = 0;
    nflog::Packet packet;
  };
  static constexpr size_t kAhead = 8;
  std::array<held, kAhead> held_;
  size_t head_ = 0;
  size_t nHeld_ = 0;
  void countHeld(const held& h, SysTime now);
  // constant after construction
  eventKeyFunc eventKeyFn_;
};

class RequestRuleStats : public ruleProcessor<reqwarden::Request, RequestRuleStats> {
 public:
  RequestRuleStats(int limit, std::shared_ptr<reqwarden::RequestQueue> producer, Incident tmpl);

  // Before Start (the thread is not running yet).
  void Attach(ruleSection& section) override;

  // Processor thread only.
  void process(const std::vector<reqwarden::Request>& batch, SysTime now);
  void process(const reqwarden::Request& r);
  std::vector<Incident> incidents(int n, SysTime now, bool all = false);
  limitedMap<RequestStats>& events() { return builder_.events; }
  incidentBuilder<RequestStats>& builder() { return builder_; }
  ruleSection* section() { return section_; }

 private:
  incidentBuilder<RequestStats> builder_;
  RequestStats own_dropped_;
  RequestStats* dropped_ = &own_dropped_;
  ruleSection* section_ = nullptr;
};

// Packet rules have no queue: the listener counts into them (PacketSink).
std::shared_ptr<PacketRuleStats> NewInPacketRuleStats(int limit, Incident tmpl);
// Sets the template's address to "127.0.0.1"; keys are the owner ids.
std::shared_ptr<PacketRuleStats> NewOutPacketRuleStats(int limit, Incident tmpl);
std::unique_ptr<RequestRuleStats> NewRequestRuleStats(int limit, std::shared_ptr<reqwarden::RequestQueue> producer,
                                                      Incident tmpl);

}  // namespace evr::stats
