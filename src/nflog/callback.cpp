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
  PacketSink* sink;
  RuleCounters* counters;  // null when not counting
  bool outgoing;
  // This batch so far (receiving thread only).
  bool begun = false;      // in Router::begun
  bool sink_open = false;  // between the sink's Begin and End
  uint64_t counted = 0;
  uint64_t loopback = 0;
};
using RouteTable = std::map<std::string, Route, std::less<>>;

// The tables are copied into one lookup of their own at build time: the hot
// path then does a single heterogeneous (non-allocating) search per packet
// and reaches sink and counters through plain pointers. A prefix that
// contains "outgoing" is looked up among the outgoing rules only, any other
// among the incoming rules, so the one table holds each rule under the name
// its packets can reach it by and leaves out names no packet can reach.
struct Router {
  std::vector<std::shared_ptr<PacketSink>> keep;  // keeps the sinks alive
  RouteTable routes;
  Counters* counters = nullptr;
  std::vector<Route*> begun;  // routes with a Begin in this batch; never reallocates
  Route* pending = nullptr;   // the route of the packet not yet counted, if any
  Packet pending_packet;

  void operator()(const Attribute& a) {
    if (a.Payload.empty()) {
      if (counters) counters->BadVersion.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    auto it = routes.find(a.Prefix);
    if (it == routes.end()) {
      if (counters) counters->Unrouted.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Route& r = it->second;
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
    if (!r.outgoing && local) {
      ++r.loopback;
      if (!r.begun) markBegun(r, false);
      return;
    }
    if (!r.sink_open) markBegun(r, true);
    // Counting lags one packet behind, so that the table memory of this
    // packet is fetched while the next one is parsed.
    r.sink->Prefetch(p);
    countPending();
    pending = &r;
    pending_packet = p;
  }

  void endBatch() {
    countPending();
    for (Route* r : begun) {
      if (r->sink_open) r->sink->End();
      if (r->counters) {
        if (r->counted) r->counters->Counted.fetch_add(r->counted, std::memory_order_relaxed);
        if (r->loopback) r->counters->Loopback.fetch_add(r->loopback, std::memory_order_relaxed);
      }
      r->begun = r->sink_open = false;
      r->counted = r->loopback = 0;
    }
    begun.clear();
  }

 private:
  void countPending() {
    if (!pending) return;
    pending->sink->Count(pending_packet);
    ++pending->counted;
    pending = nullptr;
  }
  void markBegun(Route& r, bool open) {
    if (!r.begun) {
      r.begun = true;
      begun.push_back(&r);
    }
    if (open && !r.sink_open) {
      r.sink->Begin();
      r.sink_open = true;
    }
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
    out.push_back({key.second, key.first, c->Counted.load(std::memory_order_relaxed),
                   c->Loopback.load(std::memory_order_relaxed)});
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
  auto fill = [&](const PacketConsumers& from, bool out) {
    for (const auto& [name, sink] : from) {
      if (!sink) continue;
      // Counters exist for every configured rule, reachable or not.
      RuleCounters* rc = counters ? &counters->Rule(out, name) : nullptr;
      if (isOutgoing(name) != out) continue;  // no packet's prefix can lead here
      r->keep.push_back(sink);
      r->routes.emplace(name, Route{sink.get(), rc, out});
    }
  };
  fill(packets, false);
  fill(outgoing, true);
  r->begun.reserve(r->routes.size());
  // std::function would copy a large functor to the heap anyway; holding the
  // router by pointer keeps the call a single indirection.
  return Callback([r](const Attribute& a) { (*r)(a); }, [r] { r->endBatch(); });
}

}  // namespace evr::nflog
