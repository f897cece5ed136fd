#include "stats/collector.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/fault.h"
#include "logger/logger.h"

namespace evr::stats {

StatsCollector::StatsCollector(const config::Rules& rules) : rules_(rules) {
  for (const auto& [name, rule] : rules_) {
    Incident tmpl;
    tmpl.BlockScope = "server";
    tmpl.Reason = rule.Name;
    tmpl.RuleID = rule.ID;
    const config::RuleType type = config::Type(name);
    layouts_.push_back(ruleLayout{name,
                                  type == config::RuleType::Request    ? ruleKind::kRequest
                                  : type == config::RuleType::Outgoing ? ruleKind::kOutgoing
                                                                       : ruleKind::kIncoming,
                                  kKeyLimit, rule.Name, rule.ID});
    switch (type) {
      case config::RuleType::Request: {
        auto q = std::make_shared<reqwarden::RequestQueue>(kQueueCapacity);
        Requests[config::ExtractIPList(name)] = q;
        std::shared_ptr<RequestRuleStats> p = NewRequestRuleStats(kKeyLimit, q, std::move(tmpl));
        processors_.push_back(p);
        Stats[name] = std::move(p);
        break;
      }
      case config::RuleType::Outgoing: {
        std::shared_ptr<PacketRuleStats> p = NewOutPacketRuleStats(kKeyLimit, std::move(tmpl));
        Outgoing[name] = p;
        Stats[name] = std::move(p);
        break;
      }
      case config::RuleType::Incoming:
      default: {
        std::shared_ptr<PacketRuleStats> p = NewInPacketRuleStats(kKeyLimit, std::move(tmpl));
        Packets[name] = p;
        Stats[name] = std::move(p);
        break;
      }
    }
  }
  AttachStore(CountStore::InMemory(layouts_));
}

StatsCollector::~StatsCollector() { Close(); }

std::vector<ruleLayout> StatsCollector::Layouts() const { return layouts_; }

void StatsCollector::AttachStore(std::unique_ptr<CountStore> store) {
  // Stats is in name order, as the layouts are.
  int i = 0;
  for (auto& [name, rs] : Stats) rs->Attach(store->Section(i++));
  store_ = std::move(store);
}

void StatsCollector::Start() {
  if (!threads_.empty() || closed_) return;
  for (const std::shared_ptr<RequestRuleStats>& proc : processors_) {
    // Every way out of a processor thread passes through fault capture.
    threads_.emplace_back([proc] {
      RunGuarded([&] { proc->Processor(); });
    });
  }
}

void StatsCollector::Close() {
  if (closed_) return;
  closed_ = true;
  Requests.Close();
  for (auto& [name, rs] : Stats) rs->Close();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

std::unique_ptr<StatsCollector> NewStatsCollector(const config::Rules& rules) {
  return std::make_unique<StatsCollector>(rules);
}

std::map<std::string, int64_t> computeLimits(const std::map<std::string, int64_t>& counts, int64_t total) {
  std::vector<std::pair<std::string, int64_t>> pairs(counts.begin(), counts.end());
  double sum = 0;
  for (const auto& [name, c] : pairs) sum += static_cast<double>(c);
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  std::map<std::string, int64_t> out;
  for (const auto& [name, count] : pairs) {
    if (count == 0) continue;
    // std::round takes halves away from zero.
    double share = std::round(static_cast<double>(total) * static_cast<double>(count) / sum);
    int64_t s = static_cast<int64_t>(share);
    if (s == 0) s = 1;
    out[name] = s;
    total -= s;
    sum -= static_cast<double>(count);
  }
  return out;
}

void (*submitStepHook)(std::string_view step) = nullptr;

namespace {

void step(std::string_view name) {
  if (submitStepHook != nullptr) submitStepHook(name);
}

// Hands each rule's incidents to the count store's open submission: the
// rule is backed up before it changes and marked as taken with them.
class storeTaker : public incidentTaker {
 public:
  explicit storeTaker(CountStore& store) : store_(store) {}
  void Begin(ruleSection* s) override {
    if (s != nullptr) store_.BeginRule(*s);
  }
  void Take(ruleSection* s, std::vector<Incident> list) override {
    step("rule changed");
    if (s != nullptr) store_.TakeRule(*s, list);
  }

 private:
  CountStore& store_;
};

// Sends one waiting submission (attempts as submitIncidents says). True
// when it has left the journal (sent, or refused for good).
bool deliver(CountStore& store, const journalEntry& e, api::Sender& sender, Clock& clock, bool final,
             const Signal* stop) {
  logger::S().Info("submitting incidents");
  api::Delivery d;
  d.id = store.RegionID() + "-" + std::to_string(e.gen);
  d.appended_path = e.target;
  d.appended_offset = e.target_offset;
  d.on_append = [&store, &e](const std::string& path, uint64_t offset) { store.NoteTarget(e, path, offset); };
  for (int attempt = 1;; ++attempt) {
    Error err = sender.Send(api::kMethodEventRelayLog, e.payload, d);
    if (!err) {
      logger::S().Infof("{} incidents sent", e.count);
      step("sent");
      store.Delivered(e);
      step("delivered");
      return true;
    }
    logger::S().Errorf("error sending incident list: {}", err);
    if (err.Kind() == ErrorKind::kRefused) {
      // The service answered that it will not take this list: sending it
      // again would get the same answer and hold back the ones after it.
      logger::S().Warnf("{} incidents aren't sent", e.count);
      logger::S().Warn("the incident list was refused by the service: dropped");
      store.Delivered(e);
      return true;
    }
    // At stop there is no second attempt: two time-outs and the wait between
    // them would outlast the time the service manager gives a stop.
    if (!err.IsTimeout() || attempt >= 2 || final) {
      logger::S().Warnf("{} incidents aren't sent", e.count);
      logger::S().Infof("keeping the incident list for the next submission ({} lists waiting)", store.Waiting());
      return false;
    }
    logger::S().Infof("retrying to send incidents in {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(kSendRetryWait).count());
    if (!clock.Sleep(kSendRetryWait, stop)) logger::S().Info("stopping: retrying to send incidents at once");
  }
}

// One submission over the collector's rules; the last one before exit
// (final) first counts what waits in the request rules' queues and then
// takes every key, those beyond the budget folded into their rule's
// aggregate.
void submit(StatsCollector& c, api::Sender& sender, Clock& clock, bool final, const Signal* stop) {
  logger::S().Info("checking if there are incidents to submit...");
  std::map<std::string, int64_t> counts;
  for (const auto& [name, rs] : c.Stats) counts[name] = final ? rs->Drain() : rs->Len();
  std::map<std::string, int64_t> shares = computeLimits(counts, kIncidentBudget);

  CountStore& store = c.Store();
  store.BeginSubmission();
  storeTaker taker(store);
  for (const auto& [name, rs] : c.Stats) {
    auto it = shares.find(name);
    int64_t share = it == shares.end() ? 0 : it->second;
    int n = static_cast<int>(std::clamp<int64_t>(share, INT32_MIN, INT32_MAX));
    rs->Take(n, final, taker);
  }
  (void)store.EndSubmission();
  step("taken");

  // Oldest first: a list that cannot be sent holds the newer ones back, so
  // that they reach the service in the order they were counted.
  bool any = false;
  while (auto e = store.Oldest()) {
    any = true;
    if (!deliver(store, *e, sender, clock, final, stop)) return;
  }
  if (!any) logger::S().Info("no incidents to submit");
}

}  // namespace

void submitIncidents(StatsCollector& c, api::Sender& sender, Clock& clock, const Signal* stop) {
  submit(c, sender, clock, false, stop);
}

void submitFinalIncidents(StatsCollector& c, api::Sender& sender, Clock& clock) {
  submit(c, sender, clock, true, nullptr);
}

}  // namespace evr::stats
