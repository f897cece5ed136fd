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
    switch (config::Type(name)) {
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
}

StatsCollector::~StatsCollector() { Close(); }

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

namespace {

// One submission over stats; the last one before exit (final) first counts
// what waits in the request rules' queues and then takes every key, those
// beyond the budget folded into their rule's aggregate.
void submit(const RuleStatsTable& stats, api::Sender& sender, Clock& clock, bool final, const Signal* stop) {
  logger::S().Info("checking if there are incidents to submit...");
  std::map<std::string, int64_t> counts;
  for (const auto& [name, rs] : stats) counts[name] = final ? rs->Drain() : rs->Len();
  std::map<std::string, int64_t> shares = computeLimits(counts, kIncidentBudget);

  std::vector<Incident> list;
  for (const auto& [name, rs] : stats) {
    auto it = shares.find(name);
    int64_t share = it == shares.end() ? 0 : it->second;
    int n = static_cast<int>(std::clamp<int64_t>(share, INT32_MIN, INT32_MAX));
    std::vector<Incident> part = final ? rs->FinalIncidents(n) : rs->Incidents(n);
    for (Incident& inc : part) list.push_back(std::move(inc));
  }
  if (list.empty()) {
    logger::S().Info("no incidents to submit");
    return;
  }

  logger::S().Info("submitting incidents");
  std::string payload = incidentsJSON(list);
  for (int attempt = 1;; ++attempt) {
    Error err = sender.Send(api::kMethodEventRelayLog, payload);
    if (!err) {
      logger::S().Infof("{} incidents sent", list.size());
      return;
    }
    logger::S().Errorf("error sending incident list: {}", err);
    if (!err.IsTimeout()) return;
    // At stop there is no second attempt: two time-outs and the wait between
    // them would outlast the time the service manager gives a stop.
    if (attempt >= 2 || final) {
      logger::S().Warnf("{} incidents aren't sent", list.size());
      return;
    }
    logger::S().Infof("retrying to send incidents in {}s", std::chrono::duration_cast<std::chrono::seconds>(kSendRetryWait).count());
    if (!clock.Sleep(kSendRetryWait, stop)) logger::S().Info("stopping: retrying to send incidents at once");
  }
}

}  // namespace

void submitIncidents(const RuleStatsTable& stats, api::Sender& sender, Clock& clock, const Signal* stop) {
  submit(stats, sender, clock, false, stop);
}

void submitFinalIncidents(const RuleStatsTable& stats, api::Sender& sender, Clock& clock) {
  submit(stats, sender, clock, true, nullptr);
}

}  // namespace evr::stats
