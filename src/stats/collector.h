// StatsCollector: the counting machinery of every rule of the rules file, and
// the incident submission over it. Packet rules are counted by the NFLOG
// listener's receiving thread itself (Packets, Outgoing); each request rule
// has an event queue and a processor thread. The tables are filled by
// NewStatsCollector and read-only afterwards; Start and Close are called from
// the owning (main) thread; submitIncidents from one submitter thread at a
// time, and submitFinalIncidents from the owning thread once that submitter
// and the event sources have ended.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/sender.h"
#include "config/rules.h"
#include "core/clock.h"
#include "nflog/packet.h"
#include "reqwarden/request.h"
#include "stats/count_store.h"
#include "stats/processors.h"

namespace evr::stats {

inline constexpr size_t kQueueCapacity = 1000;
inline constexpr int kKeyLimit = 1000;
inline constexpr int64_t kIncidentBudget = 50;
inline constexpr auto kSendRetryWait = std::chrono::seconds(5);

using RuleStatsTable = std::map<std::string, std::shared_ptr<RuleStats>, std::less<>>;

class StatsCollector {
 public:
  explicit StatsCollector(const config::Rules& rules);
  StatsCollector(const StatsCollector&) = delete;
  StatsCollector& operator=(const StatsCollector&) = delete;
  ~StatsCollector();  // Close

  // The rules as the count store lays them out, in the order of Stats.
  std::vector<ruleLayout> Layouts() const;
  // Moves every rule's table into store (new, or taken over from an
  // earlier process: its counts join the rules'), which the submissions
  // use from then on. Before Start and before any event is counted; until
  // then the tables live in a store of this process's memory.
  void AttachStore(std::unique_ptr<CountStore> store);
  CountStore& Store() { return *store_; }

  // Starts one processor thread per request rule.
  void Start();
  // Closes the request queues, then every rule, and joins the processor
  // threads. Idempotent.
  void Close();

  RuleStatsTable Stats;                 // rule name -> processor
  reqwarden::RequestConsumers Requests;  // IP-list name -> request queue
  nflog::PacketConsumers Packets;        // incoming rule name -> the rule's counting end
  nflog::PacketConsumers Outgoing;       // outgoing rule name -> the rule's counting end

 private:
  config::Rules rules_;
  std::vector<ruleLayout> layouts_;
  std::unique_ptr<CountStore> store_;
  std::vector<std::shared_ptr<RequestRuleStats>> processors_;  // the rules with a thread
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

std::unique_ptr<StatsCollector> NewStatsCollector(const config::Rules& rules);

// Shares total among the rules in proportion to their counts, smallest
// counts first, each rule with a count at least 1; rules with count 0 get no
// entry. Shares after an overdrawn budget may be 0 or negative.
std::map<std::string, int64_t> computeLimits(const std::map<std::string, int64_t>& counts, int64_t total);

// One submission: asks every processor for its share of the budget of 50
// incidents, commits them to the count store's journal (taken out of the
// tables in the same step, so that a process that dies at any moment leaves
// them either in the tables or in the journal), then sends every
// submission the journal holds, oldest first, with method "EVENTRELAY_LOG",
// each with the name and spool place the Delivery of api/sender.h carries.
// A delivered submission leaves the journal; one that fails stays for the
// next submission (and the next process), with the ones after it; one the
// service refuses for good (the refused kind) is dropped. A timeout-kind
// failure is retried once after 5 seconds (waited on clock); stop, when
// given, cuts that wait short (the retry is then made at once).
void submitIncidents(StatsCollector& c, api::Sender& sender, Clock& clock = SystemClock(),
                     const Signal* stop = nullptr);

// The last submission before exit, once the event sources have stopped and
// before the collector closes: first every event still queued for a request
// rule is counted, then the budget is shared as above, and every key beyond a
// rule's share is folded into the rule's aggregate incident, so that the
// list holds every event counted since the last submission. Sent and logged
// as submitIncidents does, but a time-out is not retried; what is not
// delivered stays in the journal for the next process.
void submitFinalIncidents(StatsCollector& c, api::Sender& sender, Clock& clock = SystemClock());

// For the tests that end a process in the middle of a submission: when set,
// called at each step ("rule changed": a rule's tables changed, its
// incidents not yet taken; "taken": the submission committed to the
// journal; "sent": a list delivered, not yet out of the journal;
// "delivered": out of it). Set before any submission runs.
extern void (*submitStepHook)(std::string_view step);

}  // namespace evr::stats
