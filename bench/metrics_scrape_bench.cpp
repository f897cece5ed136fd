// Cost of a metrics scrape, and what scraping does to the packet path.
// The replaced operator new counts allocations and live heap bytes, so
// "allocs_per_scrape" and "heap_growth_bytes" are measured, not assumed.
//
//   build/src/eventrelay/metrics_scrape_bench
//
// BM_PacketPath/scraper:1 runs the packet path (decode, route, count into the
// real rule tables) while another thread renders the page every millisecond;
// the page reads atomics only and takes no lock the packet path takes, so the
// packet rate should match scraper:0 within the machine's noise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/rules.h"
#include "eventrelay/metrics.h"
#include "metrics/server.h"
#include "nflog/callback.h"
#include "stats/collector.h"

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

namespace evr::eventrelay {
namespace {

class NullSender : public api::Sender {
 public:
  Error Send(const api::Method&, std::string_view) override { return {}; }
};

// Ten incoming rules, the outgoing rule and one request rule, as a rules file
// of a busy host has them, with the daemon's page over them.
struct Daemon {
  NullSender null;
  CountingSender sender{null};
  std::unique_ptr<stats::StatsCollector> collector;
  std::unique_ptr<DaemonMetrics> page;
  std::vector<std::string> incoming;

  Daemon() {
    config::Rules rules;
    for (int i = 0; i < 10; ++i) {
      incoming.push_back("rule-" + std::to_string(i));
      rules[incoming.back()] = config::Rule{i + 1, 0, "rule " + std::to_string(i)};
    }
    rules[config::kOutgoingRuleName] = config::Rule{20, 0, "outgoing"};
    rules["reqwarden_black"] = config::Rule{21, 0, "requests"};
    collector = stats::NewStatsCollector(rules);
    collector->Start();
    DaemonMetrics::Sources s;
    s.sender = &sender;
    for (const auto& [name, sink] : collector->Packets) s.incoming_rules.push_back(name);
    for (const auto& [name, sink] : collector->Outgoing) s.outgoing_rules.push_back(name);
    s.started = std::chrono::system_clock::now();
    page = std::make_unique<DaemonMetrics>(s);
    (void)sender.Send(api::kMethodEventRelayLog, "[]");
  }
};

Daemon& D() {
  static Daemon* d = new Daemon();
  return *d;
}

void BM_RenderPage(benchmark::State& state) {
  Daemon& d = D();
  std::string out;
  d.page->Render(out);  // the buffer grows once to the page's size
  const int64_t allocs0 = g_allocs.load(), live0 = g_live.load();
  for (auto _ : state) {
    out.clear();
    d.page->Render(out);
    benchmark::DoNotOptimize(out.data());
  }
  // Read before the counters below are stored: storing them allocates.
  const auto allocs = static_cast<double>(g_allocs.load() - allocs0);
  const auto growth = static_cast<double>(g_live.load() - live0);
  state.counters["allocs_per_scrape"] = allocs / static_cast<double>(state.iterations());
  state.counters["heap_growth_bytes"] = growth;
  state.counters["page_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RenderPage);

// One scrape as Prometheus makes it: connect, GET /metrics, read to the end.
// The client side allocates nothing, so the counters are the server's.
void BM_HttpScrape(benchmark::State& state) {
  Daemon& d = D();
  auto server = metrics::Listen("127.0.0.1:0", [&d](std::string& out) { d.page->Render(out); });
  if (!server.ok()) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  const std::string& addr = (*server)->Address();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + addr.rfind(':') + 1)));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  static const char kRequest[] = "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n";
  char buf[65536];
  size_t bytes = 0;
  auto scrape = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    (void)!::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
    bytes = 0;
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) bytes += static_cast<size_t>(n);
    ::close(fd);
  };
  scrape();  // the server's page buffer grows once
  const int64_t allocs0 = g_allocs.load(), live0 = g_live.load();
  for (auto _ : state) scrape();
  const auto allocs = static_cast<double>(g_allocs.load() - allocs0);
  const auto growth = static_cast<double>(g_live.load() - live0);
  state.counters["allocs_per_scrape"] = allocs / static_cast<double>(state.iterations());
  state.counters["heap_growth_bytes"] = growth;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  (*server)->Stop();
}
BENCHMARK(BM_HttpScrape)->UseRealTime();

// 100 bytes as the kernel hands them over: IPv4 + TCP SYN from 10.0.x.y.
std::vector<std::vector<uint8_t>> Packets() {
  std::vector<std::vector<uint8_t>> v;
  for (int i = 0; i < 256; ++i) {
    std::vector<uint8_t> b(100, 0);
    b[0] = 0x45, b[9] = 6;
    b[12] = 10, b[13] = 0, b[14] = static_cast<uint8_t>(i >> 4), b[15] = static_cast<uint8_t>(i + 1);
    b[22] = 0x00, b[23] = 0x16;
    b[32] = 0x50, b[33] = 0x02;
    v.push_back(std::move(b));
  }
  return v;
}

void BM_PacketPath(benchmark::State& state) {
  Daemon& d = D();
  nflog::Callback cb = nflog::PacketCallback(d.collector->Packets, d.collector->Outgoing, &nflog::ProcessCounters());
  const auto pkts = Packets();
  std::atomic<bool> done{false}, warm{false};
  std::atomic<uint64_t> scrapes{0};
  std::thread scraper;
  if (state.range(0) != 0) {
    // A scrape every millisecond: thousands of times what a Prometheus
    // server asks for, while leaving the packet thread a core of its own on
    // a small machine (a scraper spinning without pause would measure the
    // scheduler, not the sharing).
    scraper = std::thread([&] {
      std::string out;
      d.page->Render(out);
      warm = true;
      while (!done.load(std::memory_order_relaxed)) {
        out.clear();
        d.page->Render(out);
        scrapes.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    while (!warm) std::this_thread::yield();
  }
  size_t i = 0;
  const int64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    cb.OnPacket(nflog::Attribute{d.incoming[i % 10], pkts[i & 255], 0, 0});
    if (++i % 100 == 0) cb.OnBatchEnd();
  }
  cb.OnBatchEnd();
  const int64_t allocs = g_allocs.load() - allocs0;
  done = true;
  if (scraper.joinable()) scraper.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["scrapes"] = static_cast<double>(scrapes.load());
  state.counters["allocs_per_packet"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PacketPath)->ArgName("scraper")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace evr::eventrelay

BENCHMARK_MAIN();
