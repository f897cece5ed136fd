// Throughput of the file-gateway writer: four producer threads write 1 KiB
// records; each iteration ends with Stop(flush) and the records on disk are
// counted (outside the timing) so a lost record fails the run.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "fgw/writer.h"

namespace {

using namespace evr;

// CPU seconds (user + system) used by the whole process so far.
double ProcessCPU() {
  rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

size_t CountRecords(const std::string& dir) {
  size_t n = 0;
  std::string data;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    auto q = fgw::ParseFQueueName(dir, e.path().filename().string());
    if (!q.ok()) continue;
    auto r = q->OpenRead(OsFs());
    if (!r.ok()) continue;
    for (;;) {
      auto more = fgw::ReadRecord(*r->file, data);
      if (!more.ok() || !*more) break;
      ++n;
    }
  }
  return n;
}

void BM_FgwWriterFourProducers(benchmark::State& state) {
  const int per_file = static_cast<int>(state.range(0));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50000;
  const std::string record(1024, 'r');
  const char* base = std::getenv("FGW_BENCH_DIR");
  std::string root = (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) / "fgwbench";
  std::string files = std::to_string(per_file);
  ::setenv("FGW_FS_RETENTION_SIZE", files.c_str(), 1);
  ::setenv("FGW_FS_RETENTION_TIME_SEC", "180", 1);
  ::setenv("FGW_SENTRY_DSN", "", 1);
  size_t total = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(root);
    ::setenv("FGW_FS_BASE_DIR", root.c_str(), 1);
    auto w = fgw::NewFsWriter("castellan-eventrelay", nullptr, nullptr, OsFs());
    if (!w.ok() || (*w)->Start()) {
      state.SkipWithError("writer did not start");
      return;
    }
    state.ResumeTiming();
    const double cpu0 = ProcessCPU();
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) (void)(*w)->Write("castellan_gw", "SERVER_STATS", record);
      });
    }
    for (auto& p : producers) p.join();
    (void)(*w)->Stop(true);
    cpu += ProcessCPU() - cpu0;
    state.PauseTiming();
    size_t n = CountRecords(root);
    if (n != static_cast<size_t>(kThreads * kPerThread)) {
      state.SkipWithError("records lost");
      return;
    }
    total += n;
    state.ResumeTiming();
  }
  std::filesystem::remove_all(root);
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.SetBytesProcessed(static_cast<int64_t>(total * record.size()));
  // Records per CPU-second of the whole process (producers and writing
  // thread): what one dedicated core sustains, whatever else the host runs.
  state.counters["records_per_cpu_s"] = cpu > 0 ? static_cast<double>(total) / cpu : 0;
}
BENCHMARK(BM_FgwWriterFourProducers)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
