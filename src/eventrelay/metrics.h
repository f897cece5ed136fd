// Self-observation: counters the daemon keeps anyway (packets per rule, queue
// and kernel drops, submissions sent and failed per method), rendered as a
// log line per incident period and as a Prometheus text page. Safe from any
// thread; counting costs one relaxed atomic add.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/sender.h"
#include "core/json.h"

namespace evr::eventrelay {

// Counts every Send of the wrapped client by method and outcome.
class CountingSender : public api::Sender {
 public:
  explicit CountingSender(api::Sender& inner) : inner_(inner) {}
  Error Send(const api::Method& method, std::string_view payload_json) override;

  struct Counts {
    uint64_t sent = 0;
    uint64_t failed = 0;
  };
  std::map<std::string, Counts> Snapshot() const;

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

// Prometheus text exposition of the firewall-log counters and the sender's.
std::string MetricsText(const CountingSender& sender);
// One log line's worth of the same counters, as fields.
void LogCounters(const CountingSender& sender);

}  // namespace evr::eventrelay
