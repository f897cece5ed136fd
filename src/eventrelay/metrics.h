// Self-observation: counters the daemon keeps anyway (packets per rule, kernel
// overruns, submissions sent and failed per method, gateway records, accounting
// passes, run-time report frames), rendered as a log line per incident period
// and as a Prometheus text page. Counting costs one relaxed atomic add; the
// page reads those atomics and takes no lock that the packet path takes.
// Safe from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/sender.h"
#include "core/clock.h"

namespace evr::nflog {
struct RuleCounters;
}

namespace evr::eventrelay {

// Counts every Send of the wrapped client by method and outcome. The methods
// in use are counted from the start, so their series exist before the first
// submission.
class CountingSender : public api::Sender {
 public:
  explicit CountingSender(api::Sender& inner);
  Error Send(const api::Method& method, std::string_view payload_json) override;
  Error Send(const api::Method& method, std::string_view payload_json, const api::Delivery& delivery) override;

  struct Counts {
    uint64_t sent = 0;
    uint64_t failed = 0;
  };
  std::map<std::string, Counts> Snapshot() const;
  // Calls fn(method, counts) for every method in name order, under the lock
  // that Send takes once per submission; allocates nothing.
  template <class F>
  void ForEach(F fn) const {
    std::lock_guard lk(mu_);
    for (const auto& [m, c] : cells_) {
      fn(std::string_view(m), Counts{c->sent.load(std::memory_order_relaxed), c->failed.load(std::memory_order_relaxed)});
    }
  }

 private:
  struct Cell {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> failed{0};
  };
  Cell& For(const api::Method& method);

  api::Sender& inner_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Cell>, std::less<>> cells_;  // guarded by mu_; cells never removed
};

// The Prometheus page of the daemon. Built once at start-up, after the rule
// tables; constant afterwards.
class DaemonMetrics {
 public:
  struct Sources {
    const CountingSender* sender = nullptr;  // must outlive this object
    std::vector<std::string> incoming_rules;  // names of the collector's packet tables
    std::vector<std::string> outgoing_rules;
    SysTime started;  // when the process started
  };
  explicit DaemonMetrics(const Sources& sources);

  // Appends the page to out. Allocates nothing once out has held a page.
  void Render(std::string& out) const;

 private:
  struct Rule {
    std::string name;
    const nflog::RuleCounters* counters;
  };
  const CountingSender* sender_;
  std::vector<Rule> rules_;  // by name
  double started_;           // Unix seconds
};

// One log line's worth of the same counters, as fields.
void LogCounters(const CountingSender& sender);

}  // namespace evr::eventrelay
