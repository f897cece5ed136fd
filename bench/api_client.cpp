// The direct client against a loopback HTTPS server: 100 sequential sends per
// iteration; reports the TLS connections opened (client and server side).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "api/correlation.h"
#include "api/https_test_server.h"

namespace {

using namespace evr;

// Times sequential sends through one CorrelationAPI whose HttpClient is reused for the whole run.
// The connection counts are read after the loop, so they are totals over all iterations, to be
// compared with the "sends" counter. A failed start or send ends the run early, before any counter
// is set.
void BM_DirectClient100Sends(benchmark::State& state) {
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  std::string why;
  auto server = api::testing::HttpsTestServer::Start(why);
  if (!server) {
    state.SkipWithError(why.c_str());
    return;
  }
  // Kept in a local as well as handed to the client, because its connection count is read after
  // the loop.
  auto transport = std::make_shared<http::HttpClient>(http::HttpOptions{.timeout = std::chrono::seconds(30),
                                                                      .ca_file = server->CAFile()});
  api::CorrelationAPI client(transport, server->URL("204"), "3.6.9-3");
  const std::string payload = R"({"timestamp":1700000000,"load_avg_15min":0.05})";
  int64_t sends = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      if (Error e = client.Send("SERVER_STATS", payload)) {
        state.SkipWithError(e.Message().c_str());
        return;
      }
    }
    // Added once per full round, so three iterations give 300.
    sends += 100;
  }
  state.SetItemsProcessed(sends);
  state.counters["client_connections"] = static_cast<double>(transport->Connections());
  state.counters["server_tls_accepts"] = static_cast<double>(server->Connections());
  state.counters["sends"] = static_cast<double>(sends);
}
// Wall-clock time is used because a send also waits for the server's answer, which this thread's
// CPU time would miss.
BENCHMARK(BM_DirectClient100Sends)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
