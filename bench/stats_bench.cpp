// Rule processor benchmarks: counting rate from the queue, incident building
// on a full table, and the memory a rule holds.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "stats/incident.h"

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

double threadCPU(clockid_t c) {
  timespec ts;
  clock_gettime(c, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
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

// Packets from a producer thread through the rule's queue to the processor
// thread; the table is at its 1000-key limit and half the sources are new
// keys that go to the aggregate.
void BM_ProcessorFromQueue(benchmark::State& state) {
  auto q = std::make_shared<nflog::PacketQueue>(1000);
  auto p = NewInPacketRuleStats(1000, q, tmpl());
  fill(*p, 0x0a000000, 1000, 1, systemNow());
  std::vector<nflog::Packet> mix;
  for (uint32_t i = 0; i < 4096; ++i) mix.push_back(packetFrom(0x0a000000 + (i * 7919) % 2000, uint16_t(20 + i % 60)));
  std::thread proc([&] { p->Processor(); });
  clockid_t procClock;
  pthread_getcpuclockid(proc.native_handle(), &procClock);
  const int64_t perIter = 1 << 20;
  int64_t allocs = 0;
  double procCPU = 0;
  for (auto _ : state) {
    double cpu0 = threadCPU(procClock);
    int64_t before = g_allocs.load();
    for (int64_t i = 0; i < perIter; ++i) {
      while (!q->TryPush(mix[i & 4095])) std::this_thread::yield();
    }
    while (q->Size() > 0) std::this_thread::yield();
    allocs += g_allocs.load() - before;
    (void)p->Len();  // the last batch is counted once this is answered
    procCPU += threadCPU(procClock) - cpu0;
  }
  // Packets per second of the processor thread's own CPU time: its counting
  // capacity, apart from how the shared machine schedules the two threads.
  state.counters["per_processor_cpu_second"] = double(state.iterations() * perIter) / procCPU;
  state.SetItemsProcessed(state.iterations() * perIter);
  state.counters["allocs_per_packet"] = double(allocs) / double(state.iterations() * perIter);
  state.counters["queue_drops"] = double(q->Dropped());
  p->Close();
  proc.join();
}
BENCHMARK(BM_ProcessorFromQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Counting alone, on the processor's side (no queue hand-off).
void BM_CountBatch(benchmark::State& state) {
  PacketRuleStats p(1000, std::make_shared<nflog::PacketQueue>(1), tmpl(), &inPacketEventKey);
  fill(p, 0x0a000000, 1000, 1, systemNow());
  std::vector<nflog::Packet> batch;
  for (uint32_t i = 0; i < 128; ++i) batch.push_back(packetFrom(0x0a000000 + (i * 7919) % 2000, uint16_t(20 + i % 60)));
  for (auto _ : state) {
    p.process(batch, systemNow());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_CountBatch);

// Incidents(50) on a full 1000-key table; 50 fresh keys refill it between runs.
void BM_Incidents50(benchmark::State& state) {
  nowFn = &fakeNow;
  setFake(1700000000);
  PacketRuleStats p(1000, std::make_shared<nflog::PacketQueue>(1), tmpl(), &inPacketEventKey);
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

// The same through the processor thread: request, build, reply.
void BM_Incidents50ViaProcessor(benchmark::State& state) {
  nowFn = &fakeNow;
  setFake(1700000000);
  auto q = std::make_shared<nflog::PacketQueue>(1000);
  auto p = NewInPacketRuleStats(1000, q, tmpl());
  std::thread proc([&] { p->Processor(); });
  uint32_t next = 0x0a000000;
  auto refill = [&](int keys) {
    for (int k = 0; k < keys; ++k, ++next)
      for (int i = 0; i < 3; ++i) (void)q->Push(packetFrom(next, uint16_t(1000 + i)));
    while (q->Size() > 0) std::this_thread::yield();
    (void)p->Len();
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
  proc.join();
  nowFn = &systemNow;
}
BENCHMARK(BM_Incidents50ViaProcessor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Heap held by one rule: a full 1000-key table with 40 ports per key, then
// also a full report book.
void BM_MemoryFullRule(benchmark::State& state) {
  nowFn = &fakeNow;
  setFake(1700000000);
  for (auto _ : state) {
    int64_t before = g_live.load();
    auto p = std::make_unique<PacketRuleStats>(1000, std::make_shared<nflog::PacketQueue>(1000), tmpl(),
                                               &inPacketEventKey);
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
    auto p = std::make_unique<PacketRuleStats>(1000, std::make_shared<nflog::PacketQueue>(1), tmpl(),
                                               &inPacketEventKey);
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

}  // namespace
}  // namespace evr::stats

BENCHMARK_MAIN();
