// Fleet delivery against its anchors, in one run: the time from a submission
// to the point where the payload is delivered (JetStream: the stream's
// acknowledgement; HTTPS: the loopback server's answer; spool: the record
// appended to a queue file), median and worst of 200 sequential submissions;
// the client process's CPU per payload; and the outbox's drain rate once a
// server comes back after an outage that left 2000 payloads in it, against
// its anchor: a plain asynchronous JetStream client publishing the same 2000
// payloads with message IDs and awaiting every acknowledgement.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "api/client.h"
#include "api/correlation.h"
#include "api/https_test_server.h"
#include "fgw/writer.h"
#include "fleet/jetstream.h"
#include "fleet/test_util.h"
#include "logger/line_recorder.h"
#include "logger/logger.h"

namespace {

using namespace evr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPayload =
    R"([{"attackers_ip":"198.51.100.7","block_method":"iptables","block_scope":"server","reason":"SSH scan",)"
    R"("timestamp":1700000000,"rule_id":11,"uid":0,"gid":0,"stats":{"times":42}}])";
constexpr int kSends = 200;

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

void Quiet() {
  static auto rec = std::make_shared<logger::LineRecorder>(logger::Level::Error);
  logger::SetS(std::make_shared<logger::Logger>(rec, logger::LoggerOptions{}));
}

// Sends kSends payloads, each waited for with delivered(before) until it
// returns true; latency figures and CPU per payload into the state's counters.
// The CPU of this thread alone (the waiting below spins on it).
double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU per payload: every thread of the process except the time this thread
// spends waiting for the delivery (it spins, to see the moment), that is,
// the submitting call itself plus the delivering threads. The servers'
// CPU (nats-server, the python HTTPS server) is not in it.
template <class SendFn, class DoneFn>
void Measure(benchmark::State& state, SendFn send, DoneFn delivered) {
  std::vector<double> us, send_us;
  double cpu = 0;
  for (auto _ : state) {
    us.clear();
    send_us.clear();
    double waiting = 0;
    const double c0 = CpuSeconds();
    for (int i = 0; i < kSends; ++i) {
      const auto t0 = Clock::now();
      if (!send()) {
        state.SkipWithError("send failed");
        return;
      }
      const auto t1 = Clock::now();
      const double w0 = ThreadCpuSeconds();
      // Spins for the first 50 us, then polls every 20 us: on a 2-core host a
      // spinning waiter would take a core from the threads it waits for.
      while (!delivered()) {
        if (Clock::now() - t1 < 50us) {
          std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(20us);
        }
      }
      waiting += ThreadCpuSeconds() - w0;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      send_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    cpu = CpuSeconds() - c0 - waiting;
  }
  std::sort(us.begin(), us.end());
  std::sort(send_us.begin(), send_us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["worst_us"] = us.back();
  state.counters["submit_call_median_us"] = send_us[send_us.size() / 2];
  state.counters["cpu_us_per_payload"] = cpu * 1e6 / kSends;
}

fleet::Settings NatsSettings(const std::string& url, const std::string& dir) {
  fleet::Settings s;
  s.servers = {url};
  s.outbox_dir = dir + "/outbox";
  s.host = "bench";
  s.hostname = "bench";
  s.spread = evr::Duration::zero();  // at once: the figures are of the path, not of the host's phase
  return s;
}

void BM_SubmitToAck_JetStream(benchmark::State& state) {
  Quiet();
  fleet::testing::TempDir dir;
  fleet::testing::NatsServer srv(dir.path() + "/srv", "b1");
  if (!srv.Start()) return state.SkipWithError("nats-server did not start");
  fleet::JetStreamClient c(NatsSettings(srv.URL(), dir.path()), "3.6.9-3");
  if (c.Start()) return state.SkipWithError("start");
  auto& acked = fleet::ProcessCounters().Acknowledged;
  // The stream is created by the first publish; not part of the figures.
  uint64_t want = acked.load() + 1;
  (void)c.Send("EVENTRELAY_LOG", kPayload);
  while (acked.load() < want) std::this_thread::sleep_for(1ms);
  Measure(
      state, [&] { want = acked.load() + 1; return !c.Send("EVENTRELAY_LOG", kPayload); },
      [&] { return acked.load() >= want; });
  (void)c.Stop();
}
BENCHMARK(BM_SubmitToAck_JetStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SubmitToAck_HTTPS(benchmark::State& state) {
  Quiet();
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  std::string why;
  auto server = api::testing::HttpsTestServer::Start(why);
  if (!server) return state.SkipWithError(why.c_str());
  auto transport = std::make_shared<http::HttpClient>(http::HttpOptions{.timeout = 30s, .ca_file = server->CAFile()});
  api::CorrelationAPI c(transport, server->URL("204"), "3.6.9-3");
  (void)c.Send("EVENTRELAY_LOG", kPayload);  // the TLS connection, kept
  Measure(state, [&] { return !c.Send("EVENTRELAY_LOG", kPayload); }, [] { return true; });
}
BENCHMARK(BM_SubmitToAck_HTTPS)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SubmitToAck_Spool(benchmark::State& state) {
  Quiet();
  fleet::testing::TempDir dir;
  ::setenv("FGW_FS_BASE_DIR", dir.path().c_str(), 1);
  auto w = api::newFgwWriter(dir.path(), "3.6.9-3");
  if (!w.ok() || (*w)->Start()) return state.SkipWithError("spool writer");
  auto& written = fgw::ProcessCounters().RecordsWritten;
  uint64_t want = 0;
  Measure(
      state, [&] { want = written.load() + 1; return !(*w)->Send("EVENTRELAY_LOG", kPayload); },
      [&] { return written.load() >= want; });
  (void)(*w)->Stop();
}
BENCHMARK(BM_SubmitToAck_Spool)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kWaiting = 2000;

// 2000 payloads wait in the outbox while the server is away; the time from
// the moment it accepts connections to the last acknowledgement.
void BM_OutboxDrainAfterOutage(benchmark::State& state) {
  Quiet();
  for (auto _ : state) {
    state.PauseTiming();
    fleet::testing::TempDir dir;
    fleet::testing::NatsServer srv(dir.path() + "/srv", "b1");
    fleet::Timing t;
    t.retry_max = 50ms;
    fleet::JetStreamClient c(NatsSettings(srv.URL(), dir.path()), "3.6.9-3", t);
    if (c.Start()) return state.SkipWithError("start");
    for (int i = 0; i < kWaiting; ++i) (void)c.Send("EVENTRELAY_LOG", kPayload);
    auto& acked = fleet::ProcessCounters().Acknowledged;
    const uint64_t want = acked.load() + kWaiting;
    if (!srv.Start()) return state.SkipWithError("nats-server did not start");
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const uint64_t first = want - kWaiting + 1;
    while (acked.load() < first) std::this_thread::sleep_for(20us);
    const auto t1 = Clock::now();
    while (acked.load() < want) std::this_thread::sleep_for(20us);
    const auto t2 = Clock::now();
    state.PauseTiming();
    state.counters["payloads_per_s"] = kWaiting / std::chrono::duration<double>(t2 - t0).count();
    // From the first acknowledgement to the last: publishing alone, without
    // the wait for the server to come back (the retry pause).
    state.counters["publishing_per_s"] = (kWaiting - 1) / std::chrono::duration<double>(t2 - t1).count();
    state.counters["files_left_at_last_ack"] = static_cast<double>(std::distance(
        std::filesystem::directory_iterator(dir.path() + "/outbox"), std::filesystem::directory_iterator()) - 1);
    (void)c.Stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OutboxDrainAfterOutage)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The anchor: a bare asynchronous client (64 in flight, as the outbox's
// window) connecting to a fresh server, creating the stream and publishing
// the same 2000 envelopes with message IDs and the same headers, until the
// last acknowledgement. No files: what the outbox adds is its disk work.
void BM_AsyncClientAnchor(benchmark::State& state) {
  Quiet();
  const std::string body = api::Request{"3.6.9-3", "EVENTRELAY_LOG", kPayload, api::kProtocolVersion}.Encode();
  for (auto _ : state) {
    state.PauseTiming();
    fleet::testing::TempDir dir;
    fleet::testing::NatsServer srv(dir.path() + "/srv", "b1");
    if (!srv.Start()) return state.SkipWithError("nats-server did not start");
    state.ResumeTiming();
    const auto t0 = Clock::now();
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    if (natsConnection_ConnectTo(&nc, srv.URL().c_str()) != NATS_OK) return state.SkipWithError("connect");
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = 64;
    // Acknowledgements counted as they come, for the time of the first.
    struct Acks {
      std::atomic<int> n{0};
      Clock::time_point first{};
    } acks;
    jo.PublishAsync.AckHandler = [](jsCtx*, natsMsg* m, jsPubAck*, jsPubAckErr*, void* c) {
      auto* a = static_cast<Acks*>(c);
      if (a->n.fetch_add(1) == 0) a->first = Clock::now();
      natsMsg_Destroy(m);
    };
    jo.PublishAsync.AckHandlerClosure = &acks;
    if (natsConnection_JetStream(&js, nc, &jo) != NATS_OK) return state.SkipWithError("jetstream");
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subj[] = {"eventrelay.>"};
    cfg.Name = "EVENTRELAY";
    cfg.Subjects = subj;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    cfg.Duplicates = std::chrono::nanoseconds(1h).count();
    jsStreamInfo* si = nullptr;
    if (js_AddStream(&si, js, &cfg, nullptr, nullptr) != NATS_OK) return state.SkipWithError("stream");
    jsStreamInfo_Destroy(si);
    for (int i = 0; i < kWaiting; ++i) {
      natsMsg* m = nullptr;
      natsMsg_Create(&m, "eventrelay.eventrelay_log.bench", nullptr, body.data(), static_cast<int>(body.size()));
      natsMsgHeader_Set(m, "Eventrelay-Method", "EVENTRELAY_LOG");
      natsMsgHeader_Set(m, "Eventrelay-Host", "bench");
      const std::string id = "anchor-" + std::to_string(i);
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MsgId = id.c_str();
      if (js_PublishMsgAsync(js, &m, &po) != NATS_OK) return state.SkipWithError("publish");
      natsMsg_Destroy(m);
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 30000;
    if (js_PublishAsyncComplete(js, &po) != NATS_OK) return state.SkipWithError("acknowledgements");
    while (acks.n.load() < kWaiting) std::this_thread::sleep_for(20us);
    const auto t2 = Clock::now();
    state.PauseTiming();
    state.counters["payloads_per_s"] = kWaiting / std::chrono::duration<double>(t2 - t0).count();
    state.counters["publishing_per_s"] = (kWaiting - 1) / std::chrono::duration<double>(t2 - acks.first).count();
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AsyncClientAnchor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
