#include "nflog/callback.h"

#include "core/batch_journal.h"

#include <algorithm>
#include <cstring>

#include "config/rules.h"
#include "core/quote.h"
#include "logger/logger.h"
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
// Rule name -> route, filled once and read-only afterwards: open addressing
// over a power-of-two index, hashed on the name's length and its first and
// last 8 bytes, and confirmed by comparing the whole name. A lookup is a few
// loads and one short compare, against a tree walk of string compares.
class RouteTable {
 public:
  void Add(std::string name, Route r) {
    if (Find(name)) return;
    routes_.emplace_back(std::move(name), r);
    size_t cap = 8;
    while (cap < 4 * routes_.size()) cap <<= 1;
    index_.assign(cap, -1);
    mask_ = cap - 1;
    for (size_t i = 0; i < routes_.size(); ++i) {
      size_t s = hash(routes_[i].first) & mask_;
      while (index_[s] >= 0) s = (s + 1) & mask_;
      index_[s] = static_cast<int32_t>(i);
    }
  }
  Route* Find(std::string_view name) {
    if (routes_.empty()) return nullptr;
    for (size_t s = hash(name) & mask_; index_[s] >= 0; s = (s + 1) & mask_) {
      auto& [n, r] = routes_[static_cast<size_t>(index_[s])];
      if (n.size() == name.size() && std::memcmp(n.data(), name.data(), name.size()) == 0) return &r;
    }
    return nullptr;
  }
  size_t size() const { return routes_.size(); }

 private:
  static uint64_t hash(std::string_view s) {
    uint64_t head = 0, tail = 0;
    const size_t n = std::min<size_t>(8, s.size());
    if (n > 0) {
      std::memcpy(&head, s.data(), n);
      std::memcpy(&tail, s.data() + s.size() - n, n);
    }
    uint64_t h = head ^ (tail * 0x9E3779B97F4A7C15ull) ^ s.size();
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
  }
  std::vector<std::pair<std::string, Route>> routes_;  // never reallocated after the build
  std::vector<int32_t> index_;                          // position in routes_, -1 when empty
  size_t mask_ = 0;
};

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
  BatchJournal* journal = nullptr;  // the receiving thread's, when start-up installed one
  std::vector<Route*> begun;  // routes with a Begin in this batch; never reallocates
  std::vector<std::string> unknown;  // prefixes that named no rule, logged once each
  bool unknown_full = false;

  void operator()(const Attribute& a) {
    // A packet of a datagram the process before had begun to count: what it
    // counted is not counted again.
    const uint32_t index = journal ? journal->Next() : BatchJournal::kNoIndex;
    if (journal && journal->IsApplied(index)) return;
    if (a.Payload.empty()) {
      if (counters) counters->NoPayload.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Route* found = routes.Find(a.Prefix);
    if (!found) {
      if (counters) counters->Unrouted.fetch_add(1, std::memory_order_relaxed);
      unknownPrefix(a.Prefix);
      return;
    }
    Route& r = *found;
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
    p.Index = index;
    if (!r.outgoing && local) {
      ++r.loopback;
      if (!r.begun) markBegun(r, false);
      return;
    }
    if (!r.sink_open) markBegun(r, true);
    r.sink->Count(p);
    ++r.counted;
  }

  // A prefix that names no rule (a typo in the firewall rule, a trailing
  // blank, a name the rules file lacks) drops every packet logged under it:
  // said once per prefix, so the operator learns why the rule counts
  // nothing. The memory of them is bounded; past it, one line says so.
  void unknownPrefix(std::string_view prefix) {
    if (unknown_full) return;
    for (const std::string& p : unknown) {
      if (p == prefix) return;
    }
    if (unknown.size() == kMaxUnknownPrefixesLogged) {
      unknown_full = true;
      logger::S().Warnf("nflog: more than {} log prefixes name no rule; further ones are not logged",
                        kMaxUnknownPrefixesLogged);
      return;
    }
    unknown.emplace_back(prefix);
    logger::S().Warnf("nflog: log prefix {} names no rule; its packets are dropped", QuoteGo(prefix));
  }

  void endBatch() {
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
  r->journal = ProcessBatchJournal();
  auto fill = [&](const PacketConsumers& from, bool out) {
    for (const auto& [name, sink] : from) {
      if (!sink) continue;
      // Counters exist for every configured rule, reachable or not.
      RuleCounters* rc = counters ? &counters->Rule(out, name) : nullptr;
      if (config::isOutgoing(name) != out) continue;  // no packet's prefix can lead here
      r->keep.push_back(sink);
      r->routes.Add(name, Route{sink.get(), rc, out});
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
