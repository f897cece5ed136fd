// Decoder and routing throughput. The allocation counter replaces the global
// operator new, so "allocs_per_packet" is measured, not assumed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "nflog/callback.h"
#include "nflog/decode.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace evr::nflog;

// 100 bytes as the kernel hands them over: IPv4 + TCP SYN + payload.
std::vector<uint8_t> tcpPacket(uint8_t last) {
  std::vector<uint8_t> b(100, 0);
  b[0] = 0x45;
  b[9] = 6;
  b[12] = 192, b[13] = 0, b[14] = 2, b[15] = last;
  b[22] = 0x01, b[23] = 0xbb;
  b[32] = 0x50, b[33] = 0x02;
  return b;
}

std::vector<std::vector<uint8_t>> packetSet() {
  std::vector<std::vector<uint8_t>> v;
  for (int i = 0; i < 64; ++i) v.push_back(tcpPacket(static_cast<uint8_t>(i + 1)));
  return v;
}

void BM_DecodeIPv4TCP(benchmark::State& state) {
  auto pkts = packetSet();
  size_t i = 0;
  for (auto _ : state) {
    Packet p = ParseIPv4(pkts[i++ & 63]);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeIPv4TCP);

void BM_DecodeIPv6ExtTCP(benchmark::State& state) {
  std::vector<uint8_t> b(100, 0);
  b[0] = 0x60, b[6] = 0, b[23] = 7;  // hop-by-hop, then TCP
  b[40] = 6, b[41] = 0;
  b[50] = 0x01, b[51] = 0xbb, b[60] = 0x50, b[61] = 0x02;
  for (auto _ : state) {
    Packet p = ParseIPv6(b);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeIPv6ExtTCP);

// Decode, route and enqueue on this thread; another thread drains the queue
// as a rule processor would (PopMany in batches).
void BM_PacketCallbackToQueue(benchmark::State& state) {
  PacketConsumers in, out;
  for (const char* name : {"ssh", "web", "smtp", "dns", "mail", "ftp", "rdp", "vpn"}) {
    in[name] = std::make_shared<PacketQueue>(1000);
  }
  out["outgoing"] = std::make_shared<PacketQueue>(1000);
  Counters counters;
  Callback cb = PacketCallback(in, out, &counters);
  auto q = in["ssh"];
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> drained{0};
  std::thread consumer([&] {
    std::vector<Packet> batch;
    batch.reserve(1000);
    while (!stop.load(std::memory_order_relaxed)) {
      batch.clear();
      size_t n = q->PopMany(batch, 1000);
      if (n == 0) std::this_thread::yield();
      drained.fetch_add(n, std::memory_order_relaxed);
    }
  });
  auto pkts = packetSet();
  size_t i = 0;
  uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    cb(Attribute{"ssh", pkts[i++ & 63], 0, 0});
  }
  uint64_t allocs = g_allocs.load() - allocs0;
  stop = true;
  consumer.join();
  const RuleCounters& rc = counters.Rule(false, "ssh");
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_packet"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["queued_share"] =
      static_cast<double>(rc.Queued.load()) / static_cast<double>(rc.Queued.load() + rc.QueueFull.load());
  state.counters["delivered_per_s"] = benchmark::Counter(static_cast<double>(rc.Queued.load()),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PacketCallbackToQueue)->UseRealTime();

// The same path where every packet is accepted: this thread drains the queue
// after each 1000 packets, so no put meets a full queue (costs of the drain
// included). Shows the accepting path alone when other threads starve the
// consumer above.
void BM_PacketCallbackQueuedSameThread(benchmark::State& state) {
  PacketConsumers in, out;
  in["ssh"] = std::make_shared<PacketQueue>(1000);
  out["outgoing"] = std::make_shared<PacketQueue>(1000);
  Counters counters;
  Callback cb = PacketCallback(in, out, &counters);
  auto q = in["ssh"];
  std::vector<Packet> batch;
  batch.reserve(1000);
  auto pkts = packetSet();
  size_t i = 0;
  uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    cb(Attribute{"ssh", pkts[i & 63], 0, 0});
    if (++i % 1000 == 0) {
      batch.clear();
      q->PopMany(batch, 1000);
    }
  }
  uint64_t allocs = g_allocs.load() - allocs0;
  const RuleCounters& rc = counters.Rule(false, "ssh");
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_packet"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["queue_full"] = static_cast<double>(rc.QueueFull.load());
}
BENCHMARK(BM_PacketCallbackQueuedSameThread);

}  // namespace

BENCHMARK_MAIN();
