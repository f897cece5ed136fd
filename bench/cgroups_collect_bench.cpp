// Cost of one v2 collection pass over 500 groups against the raw cost of
// opening and reading the same files, and the memory an hour of samples of 500
// groups takes in the series store.
//
// Groups live on the host's cgroup2 mount when there is one and we are root
// (real kernel files), else (or with EVR_BENCH_PLAIN_FILES set) in a temporary
// directory with files of the same layout.
#include <malloc.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/sender.h"
#include "cgroups_collector/cgroups_collector.h"

namespace cg = evr::cgroups_collector;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kGroups = 500;
const char* kFiles[] = {"cpu.stat", "memory.stat", "memory.current", "memory.peak", "memory.swap.current",
                        "memory.swap.peak", "memory.events", "io.stat"};

struct NullSender : evr::api::Sender {
  evr::Error Send(const evr::api::Method&, std::string_view) override { return {}; }
};

// 500 groups below one watched slice.
struct Layout {
  std::string root;  // the hierarchy root
  std::string main = "evrbench.slice";
  std::vector<std::string> dirs;  // the directories a pass reads
  bool real = false;

  Layout() {
    std::ifstream mounts("/proc/mounts");
    std::string dev, dir, type, rest;
    while (mounts >> dev >> dir >> type && std::getline(mounts, rest)) {
      if (type == "cgroup2" && ::geteuid() == 0 && !std::getenv("EVR_BENCH_PLAIN_FILES")) {
        root = dir;
        real = true;
        break;
      }
    }
    if (!real) root = (fs::temp_directory_path() / ("evr_cg_bench_" + std::to_string(::getpid()))).string();
    fs::create_directories(root + "/" + main);
    dirs.push_back(root + "/" + main);
    for (int i = 0; i < kGroups; ++i) {
      std::string d = root + "/" + main + "/evrbench-g" + std::to_string(i) + ".slice";
      fs::create_directory(d);
      dirs.push_back(d);
    }
    if (!real) {
      for (const auto& d : dirs) {
        std::ofstream(d + "/cpu.stat") << "usage_usec 123456\nuser_usec 100000\nsystem_usec 23456\nnr_periods 0\n";
        std::ofstream(d + "/memory.stat") << "anon 4096\nfile 8192\nkernel_stack 16384\nfile_mapped 0\n"
                                             "inactive_anon 1\nactive_anon 2\ninactive_file 3\nactive_file 4\n";
        for (const char* f : {"memory.current", "memory.peak", "memory.swap.current", "memory.swap.peak"}) {
          std::ofstream(d + "/" + f) << "1048576\n";
        }
        std::ofstream(d + "/memory.events") << "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\n";
        std::ofstream(d + "/io.stat") << "8:0 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=0 dios=0\n";
      }
    }
  }
  ~Layout() {
    if (real) {
      for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
    } else {
      fs::remove_all(root);
    }
  }
};

Layout& TheLayout() {
  static Layout l;
  return l;
}

// Open, read and close every statistics file of every group that exists.
void BM_RawReads(benchmark::State& state) {
  Layout& l = TheLayout();
  char buf[16384];
  size_t files = 0;
  for (auto _ : state) {
    files = 0;
    for (const auto& d : l.dirs) {
      for (const char* f : kFiles) {
        int fd = ::open((d + "/" + f).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
        ++files;
      }
    }
    benchmark::DoNotOptimize(buf);
  }
  state.counters["files"] = static_cast<double>(files);
  state.SetLabel(l.real ? "cgroup2 mount" : "plain files");
}

// One collection pass: discovery walk, reading, rates, append to the store.
void BM_CollectPass(benchmark::State& state) {
  Layout& l = TheLayout();
  NullSender sender;
  cg::ContextOptions o;
  o.v2lib = cg::NewCgroupV2Lib(l.root);
  cg::Cache cache;
  auto tmp = fs::temp_directory_path() / ("evr_cg_bench_store_" + std::to_string(::getpid()));
  auto ctx = cg::NewContext(&cache, sender, tmp.string(), 10s, 1h, 24h, (tmp / "sock").string(), {l.main}, o);
  cg::v2Collector c(*ctx, o.v2lib);
  int passes = 0;
  for (auto _ : state) {
    c.collect();
    if (++passes == 360) {  // keep the store at an hour's worth
      state.PauseTiming();
      ctx->saving->copyAndClearCgroupSeries();
      passes = 0;
      state.ResumeTiming();
    }
  }
  state.counters["groups"] = static_cast<double>(c.curr().Stats.size());
  state.SetLabel(l.real ? "cgroup2 mount" : "plain files");
  fs::remove_all(tmp);
}

// An hour of 10-second passes (360) over 500 v2 groups appended to the store,
// then saved: heap growth per stored sample.
void BM_HourOfSamples(benchmark::State& state) {
  cg::groupsMeasurementV2 m;
  for (int i = 0; i < kGroups; ++i) m.Stats["/evrbench.slice/evrbench-g" + std::to_string(i) + ".slice/"] = {};
  auto tmp = fs::temp_directory_path() / ("evr_cg_bench_save_" + std::to_string(::getpid()));
  double perSample = 0, saveSeconds = 0;
  for (auto _ : state) {
    cg::savingContext s(tmp.string());
    malloc_trim(0);
    size_t before = mallinfo2().uordblks;
    for (int p = 0; p < 360; ++p) s.appendGroupMeasurementV2(m);
    size_t after = mallinfo2().uordblks;
    perSample = static_cast<double>(after - before) / (360.0 * kGroups * 21);
    auto t0 = std::chrono::steady_clock::now();
    s.DoSaving();
    saveSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fs::remove_all(tmp);
  }
  state.counters["heap_bytes_per_sample"] = perSample;
  state.counters["save_s"] = saveSeconds;
  state.counters["samples"] = 360.0 * kGroups * 21;
}

}  // namespace

BENCHMARK(BM_RawReads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HourOfSamples)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
