#include "nflog/callback.h"

#include <cstring>

#include "nflog/decode.h"

namespace evr::nflog {
namespace {

bool inLocalNetIPv4(const IPAddr& a) { return a.Is4() && a.V4()[0] == 127; }  // 127.0.0.0/8

bool inLocalNetIPv6(const IPAddr& a) {  // ::1/128
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.len == 16 && std::memcmp(a.b.data(), kLoopback, 16) == 0;
}

struct Route {
  PacketQueue* queue;
  RuleCounters* counters;  // null when not counting
};
using RouteTable = std::map<std::string, Route, std::less<>>;

// The tables are copied into one lookup of their own at build time: the hot
// path then does a single heterogeneous (non-allocating) search per packet
// and reaches queue and counters through plain pointers.
struct Router {
  std::vector<std::shared_ptr<PacketQueue>> keep;  // keeps the queues alive
  RouteTable incoming;
  RouteTable outgoing;
  Counters* counters = nullptr;

  void operator()(const Attribute& a) const {
    if (a.Payload.empty()) {
      if (counters) counters->BadVersion.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const bool out = isOutgoing(a.Prefix);
    const RouteTable& table = out ? outgoing : incoming;
    auto it = table.find(a.Prefix);
    if (it == table.end()) {
      if (counters) counters->Unrouted.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const Route& r = it->second;
    Packet p;
    bool local;
    switch (a.Payload[0] >> 4) {
      case 4:
        p = ParseIPv4(a.Payload);
        local = inLocalNetIPv4(p.Source);
        break;
      case 6:
        p = ParseIPv6(a.Payload);
        local = inLocalNetIPv6(p.Source);
        break;
      default:
        if (counters) counters->BadVersion.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    p.UID = a.UID;
    p.GID = a.GID;
    if (!out && local) {
      if (r.counters) r.counters->Loopback.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const bool ok = r.queue->TryPush(p);
    if (r.counters) (ok ? r.counters->Queued : r.counters->QueueFull).fetch_add(1, std::memory_order_relaxed);
  }
};

}  // namespace

bool isOutgoing(std::string_view prefix) { return prefix.find("outgoing") != std::string_view::npos; }

RuleCounters& Counters::Rule(bool outgoing, std::string_view name) {
  std::lock_guard lk(mu_);
  auto& slot = rules_[{outgoing, std::string(name)}];
  if (!slot) slot = std::make_unique<RuleCounters>();
  return *slot;
}

std::vector<Counters::RuleSnapshot> Counters::Snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<RuleSnapshot> out;
  out.reserve(rules_.size());
  for (const auto& [key, c] : rules_) {
    out.push_back({key.second, key.first, c->Queued.load(std::memory_order_relaxed),
                   c->QueueFull.load(std::memory_order_relaxed), c->Loopback.load(std::memory_order_relaxed)});
  }
  return out;
}

Counters& ProcessCounters() {
  static Counters* c = new Counters();  // never destroyed: read by late monitors
  return *c;
}

Callback PacketCallback(const PacketConsumers& packets, const PacketConsumers& outgoing, Counters* counters) {
  auto r = std::make_shared<Router>();
  r->counters = counters;
  auto fill = [&](const PacketConsumers& from, RouteTable& to, bool out) {
    for (const auto& [name, q] : from) {
      if (!q) continue;
      r->keep.push_back(q);
      to.emplace(name, Route{q.get(), counters ? &counters->Rule(out, name) : nullptr});
    }
  };
  fill(packets, r->incoming, false);
  fill(outgoing, r->outgoing, true);
  // std::function would copy a large functor to the heap anyway; holding the
  // router by pointer keeps the call a single indirection.
  return [r](const Attribute& a) { (*r)(a); };
}

}  // namespace evr::nflog
