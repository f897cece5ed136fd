#include "eventrelay/metrics.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "nflog/callback.h"

namespace evr::eventrelay {

CountingSender::Cell& CountingSender::For(const api::Method& method) {
  std::lock_guard lk(mu_);
  auto it = cells_.find(method);
  if (it == cells_.end()) it = cells_.emplace(method, std::make_unique<Cell>()).first;
  return *it->second;
}

Error CountingSender::Send(const api::Method& method, std::string_view payload_json) {
  Error err = inner_.Send(method, payload_json);
  Cell& c = For(method);
  (err ? c.failed : c.sent).fetch_add(1, std::memory_order_relaxed);
  return err;
}

std::map<std::string, CountingSender::Counts> CountingSender::Snapshot() const {
  std::map<std::string, Counts> out;
  std::lock_guard lk(mu_);
  for (const auto& [m, c] : cells_) {
    out[m] = Counts{c->sent.load(std::memory_order_relaxed), c->failed.load(std::memory_order_relaxed)};
  }
  return out;
}

namespace {

// Label values are rule names from the rules file: escape as the text format wants.
std::string LabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string MetricsText(const CountingSender& sender) {
  const nflog::Counters& c = nflog::ProcessCounters();
  std::string out;
  out += "# HELP eventrelay_nflog_overruns_total Kernel receive buffer overruns of the NFLOG socket.\n";
  out += "# TYPE eventrelay_nflog_overruns_total counter\n";
  out += fmt::format("eventrelay_nflog_overruns_total {}\n", c.Overruns.load());
  out += "# HELP eventrelay_nflog_unrouted_total Logged packets whose prefix names no rule.\n";
  out += "# TYPE eventrelay_nflog_unrouted_total counter\n";
  out += fmt::format("eventrelay_nflog_unrouted_total {}\n", c.Unrouted.load());
  out += "# HELP eventrelay_nflog_bad_version_total Logged packets that are neither IPv4 nor IPv6.\n";
  out += "# TYPE eventrelay_nflog_bad_version_total counter\n";
  out += fmt::format("eventrelay_nflog_bad_version_total {}\n", c.BadVersion.load());
  const auto rules = c.Snapshot();
  const struct {
    const char* name;
    const char* help;
    uint64_t nflog::Counters::RuleSnapshot::*field;
  } per_rule[] = {
      {"eventrelay_rule_packets_total", "Packets counted into the rule's table.",
       &nflog::Counters::RuleSnapshot::counted},
      {"eventrelay_rule_loopback_total", "Incoming packets from loopback sources, dropped.",
       &nflog::Counters::RuleSnapshot::loopback},
  };
  for (const auto& m : per_rule) {
    out += fmt::format("# HELP {} {}\n# TYPE {} counter\n", m.name, m.help, m.name);
    for (const auto& r : rules) {
      out += fmt::format("{}{{rule=\"{}\"}} {}\n", m.name, LabelValue(r.name), r.*(m.field));
    }
  }
  const auto sends = sender.Snapshot();
  out += "# HELP eventrelay_submissions_total Payloads handed to the API client, by method and outcome.\n";
  out += "# TYPE eventrelay_submissions_total counter\n";
  for (const auto& [method, n] : sends) {
    out += fmt::format("eventrelay_submissions_total{{method=\"{}\",result=\"sent\"}} {}\n", LabelValue(method), n.sent);
    out += fmt::format("eventrelay_submissions_total{{method=\"{}\",result=\"failed\"}} {}\n", LabelValue(method),
                       n.failed);
  }
  return out;
}

void LogCounters(const CountingSender& sender) {
  const nflog::Counters& c = nflog::ProcessCounters();
  uint64_t counted = 0;
  for (const auto& r : c.Snapshot()) counted += r.counted;
  uint64_t sent = 0, failed = 0;
  for (const auto& [m, n] : sender.Snapshot()) {
    sent += n.sent;
    failed += n.failed;
  }
  logger::S().Infow("counters", {logger::Uint("packets_counted", counted),
                                 logger::Uint("kernel_overruns", c.Overruns.load()),
                                 logger::Uint("submissions_sent", sent), logger::Uint("submissions_failed", failed)});
}

}  // namespace evr::eventrelay
