// Costs of the logging and error-reporting paths: client creation (paid by
// the wrapper on every run), a log entry that the sampler thins out, an info
// entry through the reporting sink (breadcrumb), event encoding and the
// per-event host lookup.
#include <benchmark/benchmark.h>

#include "logger/logger.h"
#include "reporter/sentry_sink.h"
#include "reporter/hostinfo.h"
#include "reporter/reporter.h"

namespace {

using namespace evr;

void BM_ClientNew(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_ptr<reporter::Client> c;
    auto err = reporter::Client::New({.dsn = reporter::kDefaultDSN, .synchronous = true}, &c);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_ClientNew);

void BM_LogThinnedOut(benchmark::State& state) {
  logger::Configure(logger::LogConfig{.log_files = {"/dev/null"}});
  for (auto _ : state) logger::S().Info("the same text every time");
}
BENCHMARK(BM_LogThinnedOut);

void BM_LogInfoWithSink(benchmark::State& state) {
  logger::Configure(logger::LogConfig{.log_files = {"/dev/null"}});
  std::shared_ptr<reporter::Client> c;
  (void)reporter::Client::New({.dsn = ""}, &c);
  (void)reporter::AddSentryHandler(c, {});
  int i = 0;
  for (auto _ : state) logger::S().Infof("entry {}", ++i % 1000);
}
BENCHMARK(BM_LogInfoWithSink);

void BM_EncodeEvent(benchmark::State& state) {
  std::shared_ptr<reporter::Client> c;
  (void)reporter::Client::New({.dsn = "http://k@127.0.0.1:9/1"}, &c);
  reporter::Event base;
  base.message = "failed to write data to file: record too large";
  base.tags = {{"component", "system"}, {"role", "web"}, {"hostname", "web1"}, {"ip", "10.0.0.7"}};
  base.user.id = "web1@10.0.0.7";
  base.extra = {{"path", "\"/var/castellan/gw.dir\""}, {"size", "10485761"}};
  for (int i = 0; i < 10; ++i) {
    reporter::Breadcrumb b;
    b.message = "step " + std::to_string(i);
    b.level = "info";
    base.breadcrumbs.push_back(b);
  }
  for (auto _ : state) {
    reporter::Event ev = base;
    benchmark::DoNotOptimize(c->EncodeEvent(ev));
  }
}
BENCHMARK(BM_EncodeEvent);

void BM_GetHostInfo(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(reporter::getHostInfo());
}
BENCHMARK(BM_GetHostInfo);

}  // namespace

BENCHMARK_MAIN();
