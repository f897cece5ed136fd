// Rule benchmarks: the receiving thread's counting rate, incident building on
// a full table, the memory a rule holds, and the last submission at stop with
// every table full (against a periodic submission of the same tables).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "nflog/callback.h"
#include "stats/collector.h"
#include "stats/processors.h"

// Live heap bytes and allocation count of the whole process.
namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_allocs{0};
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  g_live.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(base)), std::memory_order_relaxed);
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace evr::stats {
namespace {

std::atomic<int64_t> g_fakeNow{int64_t(1700000000) * 1000000000};
SysTime fakeNow() { return SysTime(std::chrono::nanoseconds(g_fakeNow.load(std::memory_order_relaxed))); }
void setFake(int64_t unix) { g_fakeNow.store(unix * 1000000000); }

nflog::Packet packetFrom(uint32_t src, uint16_t port) {
  nflog::Packet p;
  uint8_t b[4] = {uint8_t(src >> 24), uint8_t(src >> 16), uint8_t(src >> 8), uint8_t(src)};
  p.Source = IPAddr::FromV4(b);
  p.Protocol = (src & 3) == 0 ? 17 : 6;
  p.DestPort = port;
  p.Flags.v = (src & 1) ? 2 : 0;
  return p;
}

Incident tmpl() {
  Incident t;
  t.BlockScope = "server";
  t.Reason = "bench";
  t.RuleID = 1;
  return t;
}

// Fills a rule's table with 1000 keys.
void fill(PacketRuleStats& p, uint32_t base, int keys, int portsPerKey, SysTime now) {
  for (int k = 0; k < keys; ++k)
    for (int i = 0; i < portsPerKey; ++i) p.process(packetFrom(base + k, uint16_t(1000 + i)), now);
}

// 100 bytes as the kernel hands them over: IPv4 + TCP SYN from src to port.
std::vector<uint8_t> synBytes(uint32_t src, uint16_t port) {
  std::vector<uint8_t> b(100, 0);
  b[0] = 0x45;
  b[9] = 6;
  for (int i = 0; i < 4; ++i) b[12 + i] = uint8_t(src >> (24 - 8 * i));
  b[22] = uint8_t(port >> 8), b[23] = uint8_t(port);
  b[32] = 0x50, b[33] = 0x02;
  return b;
}

// The receiving thread's whole path per packet: decode, route by prefix and
// count into the rule's table, in kernel batches of 100 packets spread over
// 10 rules whose tables are at their 1000-key limit, from 400,000 sources
// (almost all of them new keys that go to the aggregate).
void BM_ReceivingThreadCounts(benchmark::State& state) {
  constexpr int kRules = 10;
  nflog::PacketConsumers in, out;
  std::vector<std::string> names;
  for (int r = 0; r < kRules; ++r) {
    names.push_back("atk-" + std::to_string(r));
    auto p = NewInPacketRuleStats(1000, tmpl());
    fill(*p, 0x0a000000 + r * 1000, 1000, 1, systemNow());
    in[names.back()] = p;
  }
  nflog::Counters counters;
  nflog::Callback cb = nflog::PacketCallback(in, out, &counters);
  std::vector<std::vector<uint8_t>> mix;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint32_t i = 0; i < 8192; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    mix.push_back(synBytes(0x64400000u + uint32_t(x % 400000), uint16_t(6000 + i % kRules)));
  }
  size_t i = 0;
  int64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    cb.OnPacket(nflog::Attribute{names[i % kRules], mix[i & 8191], 0, 0});
    if (++i % 100 == 0) cb.OnBatchEnd();
  }
  cb.OnBatchEnd();
  uint64_t counted = 0;
  for (const auto& r : counters.Snapshot()) counted += r.counted;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_packet"] = double(g_allocs.load() - allocs0) / double(state.iterations());
  state.counters["counted_share"] = double(counted) / double(state.iterations());
}
BENCHMARK(BM_ReceivingThreadCounts);

// Counting alone, with the rule's lock taken once per batch of 128.
void BM_CountBatch(benchmark::State& state) {
  auto p = NewInPacketRuleStats(1000, tmpl());
  fill(*p, 0x0a000000, 1000, 1, systemNow());
  std::vector<nflog::Packet> batch;
  for (uint32_t i = 0; i < 128; ++i) batch.push_back(packetFrom(0x0a000000 + (i * 7919) % 2000, uint16_t(20 + i % 60)));
  nflog::PacketSink& sink = *p;
  for (auto _ : state) {
    sink.Begin();
    for (const auto& pk : batch) sink.Count(pk);
    sink.End();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_CountBatch);

// Incidents(50) on a full 1000-key table; 50 fresh keys refill it between runs.
void BM_Incidents50(benchmark::State& state) {
  nowFn = &fakeNow;
  setFake(1700000000);
  PacketRuleStats p(1000, tmpl(), &inPacketEventKey);
  uint32_t next = 0x0a000000;
  fill(p, next, 1000, 3, fakeNow());
  next += 1000;
  int64_t t = 1700000000;
  for (auto _ : state) {
    auto got = p.incidents(50, fakeNow());
    benchmark::DoNotOptimize(got.data());
    state.PauseTiming();
    if (got.size() < 50) state.SkipWithError("short answer");
    setFake(++t);
    fill(p, next, 50, 3, fakeNow());
    next += 50;
    state.ResumeTiming();
  }
  nowFn = &systemNow;
}
BENCHMARK(BM_Incidents50)->Unit(benchmark::kMicrosecond);

// The same through the rule's interface, as the submitter calls it (lock
// included); the table is refilled through the counting side.
void BM_Incidents50UnderLock(benchmark::State& state) {
  nowFn = &fakeNow;
  setFake(1700000000);
  auto p = NewInPacketRuleStats(1000, tmpl());
  nflog::PacketSink& sink = *p;
  uint32_t next = 0x0a000000;
  auto refill = [&](int keys) {
    sink.Begin();
    for (int k = 0; k < keys; ++k, ++next)
      for (int i = 0; i < 3; ++i) sink.Count(packetFrom(next, uint16_t(1000 + i)));
    sink.End();
  };
  refill(1000);
  int64_t t = 1700000000;
  for (auto _ : state) {
    auto got = p->Incidents(50);
    benchmark::DoNotOptimize(got.data());
    state.PauseTiming();
    setFake(++t);
    refill(50);
    state.ResumeTiming();
  }
  p->Close();
  nowFn = &systemNow;
}
BENCHMARK(BM_Incidents50UnderLock)->Unit(benchmark::kMicrosecond);

// Heap held by one rule: a full 1000-key table with 40 ports per key, then
// also a full report book.
void BM_MemoryFullRule(benchmark::State& state) {
  nowFn = &fakeNow;
  setFake(1700000000);
  for (auto _ : state) {
    int64_t before = g_live.load();
    auto p = std::make_unique<PacketRuleStats>(1000, tmpl(), &inPacketEventKey);
    fill(*p, 0x0a000000, 1000, 40, fakeNow());
    int64_t table = g_live.load() - before;
    // Report keys until the book of report times is full too.
    uint32_t next = 0x0b000000;
    for (int round = 0; round < 60; ++round) {
      setFake(1700000000 + 60 * (round + 1));
      (void)p->incidents(50, fakeNow());
      fill(*p, next, 50, 40, fakeNow());
      next += 50;
    }
    int64_t withBook = g_live.load() - before;
    state.counters["table_bytes"] = double(table);
    state.counters["with_report_book_bytes"] = double(withBook);
    state.counters["book_entries"] = double(p->builder().lastSent.Len());
  }
  nowFn = &systemNow;
}
BENCHMARK(BM_MemoryFullRule)->Iterations(1)->Unit(benchmark::kMillisecond);

// 24 simulated hours, a million distinct sources, one submission a minute:
// the rule's heap must not grow with the number of sources seen.
void BM_DayOfDistinctSources(benchmark::State& state) {
  nowFn = &fakeNow;
  for (auto _ : state) {
    setFake(1700000000);
    int64_t before = g_live.load();
    auto p = std::make_unique<PacketRuleStats>(1000, tmpl(), &inPacketEventKey);
    int64_t peak = 0, afterFirstHour = 0;
    uint32_t src = 0x0a000000;
    const int minutes = 24 * 60;
    const int perMinute = 1000000 / minutes + 1;
    for (int m = 0; m < minutes; ++m) {
      int64_t now = 1700000000 + int64_t(m) * 60;
      for (int i = 0; i < perMinute; ++i, ++src) {
        setFake(now + i * 60 / perMinute);
        nflog::Packet pk = packetFrom(src, uint16_t(src % 65000 + 1));
        for (int k = 0; k < 3; ++k) p->process(pk, fakeNow());
      }
      setFake(now + 59);
      (void)p->incidents(50, fakeNow());
      peak = std::max(peak, g_live.load() - before);
      if (m == 59) afterFirstHour = g_live.load() - before;
    }
    state.counters["sources"] = double(src - 0x0a000000);
    state.counters["peak_bytes"] = double(peak);
    state.counters["after_1h_bytes"] = double(afterFirstHour);
    state.counters["end_bytes"] = double(g_live.load() - before);
    state.counters["keys_at_end"] = double(p->events().Len());
    state.counters["book_entries_at_end"] = double(p->builder().lastSent.Len());
  }
  nowFn = &systemNow;
}
BENCHMARK(BM_DayOfDistinctSources)->Iterations(1)->Unit(benchmark::kMillisecond);

// A sender that keeps the size of what it was given.
class SizingSender : public api::Sender {
 public:
  Error Send(const api::Method&, std::string_view payload) override {
    bytes = payload.size();
    return {};
  }
  size_t bytes = 0;
};

class NoLog : public logger::Core {
 public:
  bool Enabled(logger::Level) const override { return false; }
  void Write(const logger::Entry&) override {}
};

// A collector with incoming rules, the outgoing rule and a request rule,
// every table at its 1000 keys and every aggregate holding 100 keys more.
struct FullCollector {
  explicit FullCollector(int incoming) {
    config::Rules rules;
    for (int r = 0; r < incoming; ++r) rules["atk-" + std::to_string(r)] = {r + 1, 1, "bench"};
    rules["cstl-outgoing-blocked"] = {100, 1, "out"};
    rules["reqwarden_black"] = {101, 1, "web"};
    c = NewStatsCollector(rules);
    c->Start();
  }
  ~FullCollector() { c->Close(); }
  void fill() {
    constexpr int kKeys = 1100;
    uint32_t base = 0x0a000000;
    for (auto& [name, sink] : c->Packets) {
      sink->Begin();
      for (int k = 0; k < kKeys; ++k)
        for (int i = 0; i < 3; ++i) sink->Count(packetFrom(base + k, uint16_t(1000 + i)));
      sink->End();
      base += 0x10000;
    }
    for (auto& [name, sink] : c->Outgoing) {
      sink->Begin();
      for (int k = 0; k < kKeys; ++k) {
        nflog::Packet p = packetFrom(0x0a770001, uint16_t(7000 + k % 40));
        p.UID = p.GID = uint64_t(1000 + k);
        sink->Count(p);
      }
      sink->End();
    }
    auto& q = c->Requests["black"];
    for (int k = 0; k < kKeys; ++k) {
      reqwarden::Request r;
      uint8_t b[4] = {198, 18, uint8_t(k >> 8), uint8_t(k)};
      r.IP = IPAddr::FromV4(b);
      r.List = "black";
      r.Time = reqwarden::ZonedTime{systemNow(), 0};
      (void)q->Push(r);
    }
    while (q->Size() > 0) std::this_thread::yield();
    for (auto& [name, rs] : c->Stats)
      if (rs->Len() != 1000) std::abort();
  }
  std::unique_ptr<StatsCollector> c;
};

// One submission over full tables: the periodic one (the anchor: 50 key
// incidents, the rest stays) or the last one before exit (50 key incidents,
// every other key folded into its rule's aggregate). Wall time: the request
// rule answers on its own thread.
void submissionBench(benchmark::State& state, bool final) {
  logger::SetS(std::make_shared<logger::Logger>(std::make_shared<NoLog>(), logger::LoggerOptions{}));
  FullCollector fc(static_cast<int>(state.range(0)));
  SizingSender sender;
  for (auto _ : state) {
    state.PauseTiming();
    fc.fill();
    state.ResumeTiming();
    if (final) {
      submitFinalIncidents(*fc.c, sender);
    } else {
      submitIncidents(*fc.c, sender);
    }
  }
  state.counters["rules"] = double(fc.c->Stats.size());
  state.counters["payload_bytes"] = double(sender.bytes);
}
void BM_PeriodicSubmissionFullTables(benchmark::State& state) { submissionBench(state, false); }
void BM_FinalDeliveryFullTables(benchmark::State& state) { submissionBench(state, true); }
BENCHMARK(BM_PeriodicSubmissionFullTables)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinalDeliveryFullTables)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// The count store's size: per rule table of each kind (the table's entries
// and its state, in whole pages), and the whole region for 1 and 10 rules
// (with the backup area and the journal). Sizes, not times: one iteration.
void BM_CountStoreLayout(benchmark::State& state) {
  const int rules = static_cast<int>(state.range(0));
  std::vector<ruleLayout> layouts;
  for (int i = 0; i < rules; ++i)
    layouts.push_back(ruleLayout{"rule" + std::to_string(i), i % 2 == 0 ? ruleKind::kIncoming : ruleKind::kRequest,
                                 kKeyLimit, "Some reason", i});
  for (auto _ : state) {
    auto store = CountStore::InMemory(layouts);
    state.counters["region_bytes"] = double(store->Bytes());
    state.counters["journal_bytes"] = double(store->JournalBytes());
    state.counters["max_list_bytes"] = double(store->MaxSubmissionBytes());
  }
  state.counters["packet_table_bytes"] = double(CountStore::SectionBytes(ruleKind::kIncoming, kKeyLimit));
  state.counters["request_table_bytes"] = double(CountStore::SectionBytes(ruleKind::kRequest, kKeyLimit));
}
BENCHMARK(BM_CountStoreLayout)->Arg(1)->Arg(10)->Iterations(1);

}  // namespace
}  // namespace evr::stats

BENCHMARK_MAIN();
