// Decoder and routing throughput. The allocation counter replaces the global
// operator new, so "allocs_per_packet" is measured, not assumed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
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

// A rule end that only counts, so the routing path is measured alone.
class NullSink : public PacketSink {
 public:
  void Begin() override { ++begins; }
  void Count(const Packet& p) override { ports += p.DestPort; }
  void End() override {}
  uint64_t begins = 0, ports = 0;
};

// Decode and route on this thread, in kernel-sized batches of 100 packets
// spread over 8 incoming rules, each batch closed with OnBatchEnd.
void BM_PacketCallbackRouting(benchmark::State& state) {
  static const char* kNames[] = {"ssh", "web", "smtp", "dns", "mail", "ftp", "rdp", "vpn"};
  PacketConsumers in, out;
  for (const char* name : kNames) in[name] = std::make_shared<NullSink>();
  out["outgoing"] = std::make_shared<NullSink>();
  Counters counters;
  Callback cb = PacketCallback(in, out, &counters);
  auto pkts = packetSet();
  size_t i = 0;
  uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    cb.OnPacket(Attribute{kNames[i & 7], pkts[i & 63], 0, 0});
    if (++i % 100 == 0) cb.OnBatchEnd();
  }
  cb.OnBatchEnd();
  uint64_t allocs = g_allocs.load() - allocs0;
  uint64_t counted = 0;
  for (const auto& r : counters.Snapshot()) counted += r.counted;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_packet"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["counted_share"] = static_cast<double>(counted) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PacketCallbackRouting);

}  // namespace

BENCHMARK_MAIN();
