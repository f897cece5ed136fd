#include "fleet/jetstream.h"

#include <signal.h>

#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "api/correlation.h"
#include "fleet/reader.h"
#include "fleet/test_util.h"
#include "logger/line_recorder.h"
#include "logger/logger.h"

namespace evr::fleet {
namespace {

using namespace std::chrono_literals;
using testing::NatsServer;
using testing::TempDir;
using testing::WaitFor;

constexpr char kVersion[] = "3.6.9-3";

uint64_t Failures(Cause c) { return ProcessCounters().Failures[static_cast<size_t>(c)].load(); }

class JetStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(testing::kServerBin, X_OK) != 0) GTEST_SKIP() << "nats-server is not installed (Debian package nats-server)";
    rec_ = std::make_shared<logger::LineRecorder>();
    logger::SetS(std::make_shared<logger::Logger>(rec_, logger::LoggerOptions{}));
  }
  Settings MakeSettings(const std::string& urls) {
    Settings s;
    size_t start = 0;
    while (true) {
      size_t comma = urls.find(',', start);
      s.servers.push_back(urls.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (Error err = CheckServerURL(s.servers.back()); err && s.url_error.empty()) s.url_error = err.Message();
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    s.outbox_dir = tmp_.path() + "/outbox";
    s.host = HostToken("web-01.example");
    s.hostname = "web-01.example";
    s.host_id = "0123456789abcdef0123456789abcdef";
    s.spread = Duration::zero();
    for (const std::string& u : s.servers) s.tls = s.tls || u.rfind("tls://", 0) == 0;
    return s;
  }
  static Timing Fast() {
    Timing t;
    t.connect = 1s;
    t.wait = 1s;
    t.retry_min = 20ms;
    t.retry_max = 100ms;
    t.log_every = 1h;
    t.stop_budget = 300ms;
    return t;
  }
  std::unique_ptr<JetStreamClient> Client(const Settings& s) {
    auto c = std::make_unique<JetStreamClient>(s, kVersion, Fast());
    EXPECT_FALSE(c->Start());
    return c;
  }
  static std::vector<StoredMsg> Stored(const std::string& urls, const std::string& stream = kDefaultStream) {
    ReadOptions o;
    o.servers = {urls};
    o.stream = stream;
    auto r = ReadStream(o);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : std::vector<StoredMsg>{};
  }
  bool AckedSince(uint64_t base, uint64_t n) {
    return WaitFor([&] { return ProcessCounters().Acknowledged.load() >= base + n; }, 30s);
  }
  size_t LogCount(const std::string& level_and_text) {
    size_t n = 0;
    for (const auto& l : rec_->Lines()) n += l.find(level_and_text) != std::string::npos;
    return n;
  }
  std::string Log() {
    std::string out;
    for (const auto& l : rec_->Lines()) out += l + "\n";
    return out;
  }
  std::vector<std::string> OutboxFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path() + "/outbox")) {
      if (e.path().extension() == kOutboxSuffix) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp_;
  std::shared_ptr<logger::LineRecorder> rec_;
};

struct Sent {
  std::string method, payload;
};
const std::vector<Sent> kPayloads = {
    {"EVENTRELAY_LOG", R"([{"attackers_ip":"10.0.0.1","reason":"\u003cb\u003e \u0026 scan","rule_id":11}])"},
    {"SERVER_STATS", R"({"cpu":[1.5,2],"host":"web-01"})"},
    {"CGROUP_ACCOUNTING_STATS", R"([{"slice":"a.slice","ExecutionTime":{"avg":0.25}}])"},
    {"EVENTRELAY_LOG", "null"},
};

std::string HTTPSBody(const Sent& p) {
  api::CorrelationAPI https(nullptr, "https://correlation.invalid", kVersion);
  return https.PrepareCGroupRequest(p.method, p.payload).Encode();
}

// One server: every payload is in the stream once, on its subject, with the
// HTTPS client's request body byte for byte and its method and ID headers;
// the stream was created as configured.
TEST_F(JetStreamTest, DeliversEveryPayloadOnceAsTheHTTPSClientPostsIt) {
  NatsServer srv(tmp_.path() + "/srv", "s1");
  ASSERT_TRUE(srv.Start()) << srv.Log();
  const uint64_t base = ProcessCounters().Acknowledged.load();
  Settings s = MakeSettings(srv.URL());
  s.duplicate_window = 10min;
  auto c = Client(s);
  for (const Sent& p : kPayloads) ASSERT_FALSE(c->Send(p.method, p.payload));
  ASSERT_TRUE(AckedSince(base, kPayloads.size())) << Log();
  EXPECT_FALSE(c->Stop());
  auto got = Stored(srv.URL());
  ASSERT_EQ(got.size(), kPayloads.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].body, HTTPSBody(kPayloads[i]));
    EXPECT_EQ(got[i].method, kPayloads[i].method);
    EXPECT_EQ(got[i].subject, Subject("eventrelay", kPayloads[i].method, "web-01_2eexample"));
    ids.insert(got[i].msg_id);
  }
  EXPECT_EQ(ids.size(), got.size());
  EXPECT_TRUE(OutboxFiles().empty());
  EXPECT_EQ(LogCount("INFO created nats stream EVENTRELAY"), 1u) << Log();
  // The stream's configuration, as an operator's tool sees it.
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, srv.URL().c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  ASSERT_EQ(js_GetStreamInfo(&si, js, "EVENTRELAY", nullptr, nullptr), NATS_OK);
  ASSERT_EQ(si->Config->SubjectsLen, 1);
  EXPECT_STREQ(si->Config->Subjects[0], "eventrelay.>");
  EXPECT_EQ(si->Config->Storage, js_FileStorage);
  EXPECT_EQ(si->Config->Duplicates, std::chrono::nanoseconds(10min).count());
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

// The server is away while payloads are sent and the daemon restarts: the
// outbox keeps them, and once the server is there they all arrive in order, once.
TEST_F(JetStreamTest, OutageAndRestartDeliverInOrderOnce) {
  NatsServer srv(tmp_.path() + "/srv", "s1");
  Settings s = MakeSettings(srv.URL());
  const uint64_t base = ProcessCounters().Acknowledged.load();
  const uint64_t refused = Failures(Cause::kRefused);
  std::vector<std::string> want;
  auto a = Client(s);
  for (int i = 0; i < 5; ++i) {
    const std::string p = "{\"n\":" + std::to_string(i) + "}";
    ASSERT_FALSE(a->Send("EVENTRELAY_LOG", p));
    want.push_back(HTTPSBody({"EVENTRELAY_LOG", p}));
  }
  ASSERT_TRUE(WaitFor([&] { return Failures(Cause::kRefused) >= refused + 3; }, 20s)) << Log();
  EXPECT_EQ(ProcessCounters().OutboxPayloads.load(), 5);
  EXPECT_FALSE(a->Stop());
  EXPECT_EQ(LogCount("WARN nats outbox keeps 5 unacknowledged payloads"), 1u) << Log();
  EXPECT_EQ(OutboxFiles().size(), 5u);
  a.reset();  // the process ends, and with it its lock on the outbox

  auto b = Client(s);
  for (int i = 5; i < 8; ++i) {
    const std::string p = "{\"n\":" + std::to_string(i) + "}";
    ASSERT_FALSE(b->Send("EVENTRELAY_LOG", p));
    want.push_back(HTTPSBody({"EVENTRELAY_LOG", p}));
  }
  ASSERT_TRUE(srv.Start()) << srv.Log();
  ASSERT_TRUE(AckedSince(base, 8)) << Log();
  EXPECT_FALSE(b->Stop());
  std::vector<std::string> got;
  for (const auto& m : Stored(srv.URL())) got.push_back(m.body);
  EXPECT_EQ(got, want);
  EXPECT_EQ(LogCount("INFO nats delivery to " + srv.URL() + " resumed"), 1u) << Log();
}

// A crash between the acknowledgement and the removal of the file: the next
// process publishes the payloads again under the same IDs and the stream
// keeps one copy of each.
TEST_F(JetStreamTest, ResendAfterACrashKeepsOneCopy) {
  NatsServer srv(tmp_.path() + "/srv", "s1");
  Settings s = MakeSettings(srv.URL());
  auto a = Client(s);
  for (const Sent& p : kPayloads) ASSERT_FALSE(a->Send(p.method, p.payload));
  const std::string saved = tmp_.path() + "/saved";
  std::filesystem::create_directories(saved);
  for (const auto& f : OutboxFiles()) std::filesystem::copy_file(f, saved + "/" + std::filesystem::path(f).filename().string());
  const uint64_t base = ProcessCounters().Acknowledged.load();
  const uint64_t dup = ProcessCounters().Duplicates.load();
  const uint64_t resent = ProcessCounters().Resent.load();
  ASSERT_TRUE(srv.Start()) << srv.Log();
  ASSERT_TRUE(AckedSince(base, kPayloads.size())) << Log();
  EXPECT_FALSE(a->Stop());
  a.reset();
  for (const auto& f : std::filesystem::directory_iterator(saved)) {
    std::filesystem::copy_file(f.path(), s.outbox_dir + "/" + f.path().filename().string());
  }
  auto b = Client(s);
  ASSERT_TRUE(AckedSince(base, 2 * kPayloads.size())) << Log();
  EXPECT_FALSE(b->Stop());
  EXPECT_EQ(ProcessCounters().Duplicates.load() - dup, kPayloads.size());
  EXPECT_GE(ProcessCounters().Resent.load() - resent, kPayloads.size());
  auto got = Stored(srv.URL());
  ASSERT_EQ(got.size(), kPayloads.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].body, HTTPSBody(kPayloads[i]));
}

// At its bound the outbox drops the oldest payloads with an error line and a
// count; the newest arrive once the server is there.
TEST_F(JetStreamTest, FullOutboxDropsOldestAndSaysSo) {
  NatsServer srv(tmp_.path() + "/srv", "s1");
  Settings s = MakeSettings(srv.URL());
  const std::string body = HTTPSBody({"EVENTRELAY_LOG", "{\"n\":0}"});
  s.outbox_max = 3 * static_cast<int64_t>(EncodePayload({"EVENTRELAY_LOG", std::string(36, 'i'), 1765000000000, body}).size());
  const uint64_t dropped = ProcessCounters().Dropped.load();
  auto c = Client(s);
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    const std::string p = "{\"n\":" + std::to_string(i) + "}";
    ASSERT_FALSE(c->Send("EVENTRELAY_LOG", p));
    if (i >= 2) want.push_back(HTTPSBody({"EVENTRELAY_LOG", p}));
  }
  EXPECT_EQ(ProcessCounters().Dropped.load() - dropped, 2u);
  EXPECT_EQ(ProcessCounters().OutboxPayloads.load(), 3);
  EXPECT_EQ(LogCount("ERROR nats outbox is full"), 2u) << Log();
  const uint64_t base = ProcessCounters().Acknowledged.load();
  ASSERT_TRUE(srv.Start()) << srv.Log();
  ASSERT_TRUE(AckedSince(base, 3)) << Log();
  EXPECT_FALSE(c->Stop());
  std::vector<std::string> got;
  for (const auto& m : Stored(srv.URL())) got.push_back(m.body);
  EXPECT_EQ(got, want);
}

// Each way a server or its settings can fail: one error line naming the
// server and the cause (not one per retry), the cause's count, and Send goes
// on taking payloads into the outbox.
TEST_F(JetStreamTest, FailureClasses) {
  const std::string certs = tmp_.path() + "/certs";
  std::filesystem::create_directories(certs);
  const bool have_cert =
      std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                   "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                   certs + "/key.pem -out " + certs + "/cert.pem >/dev/null 2>&1")
                      .c_str()) == 0;
  ASSERT_TRUE(have_cert) << "openssl could not make a test certificate";
  struct Case {
    std::string name;
    std::string extra;  // server configuration
    bool jetstream = true;
    bool start = true;
    std::function<std::string(NatsServer&)> url;  // the URL the client is given
    std::function<void(NatsServer&)> prepare;     // after the server started
    Cause cause;
    std::string text;
    std::function<void(JetStreamClient&, NatsServer&)> midway;  // after one payload has been acknowledged
  };
  const auto plain = [](NatsServer& s) { return s.URL(); };
  const std::vector<Case> cases = {
      {"unparsable URL", "", true, false, [](NatsServer&) { return std::string("nats//127.0.0.1:4222"); }, nullptr,
       Cause::kURL, "unparsable URL", nullptr},
      {"unknown host", "", true, false, [](NatsServer&) { return std::string("nats://no-such-host.invalid:4222"); },
       nullptr, Cause::kUnknownHost, "unknown host", nullptr},
      {"refused connection", "", true, false, plain, nullptr, Cause::kRefused, "connection refused", nullptr},
      {"TLS not trusted", "tls { cert_file: \"" + certs + "/cert.pem\", key_file: \"" + certs + "/key.pem\" }", true,
       true, [](NatsServer& s) { return "tls://127.0.0.1:" + std::to_string(s.Port()); }, nullptr, Cause::kTLS,
       "TLS handshake failed", nullptr},
      {"authentication refused", "authorization { user: evr, password: right }", true, true,
       [](NatsServer& s) { return "nats://evr:wrong@127.0.0.1:" + std::to_string(s.Port()); }, nullptr, Cause::kAuth,
       "authentication refused", nullptr},
      {"JetStream not enabled", "", false, true, plain, nullptr, Cause::kStream, "JetStream is not available", nullptr},
      {"stream missing and not creatable", "", true, true, plain,
       [](NatsServer& s) { ASSERT_TRUE(testing::AddStream(s.URL(), "OTHER", "eventrelay.>")); }, Cause::kStream,
       "stream EVENTRELAY is missing and could not be created", nullptr},
      {"stream does not take the subjects", "", true, true, plain,
       [](NatsServer& s) { ASSERT_TRUE(testing::AddStream(s.URL(), "EVENTRELAY", "other.>")); }, Cause::kStream,
       "no stream EVENTRELAY answers for the subject eventrelay.eventrelay_log.web-01_2eexample", nullptr},
      {"stream full", "", true, true, plain,
       [](NatsServer& s) { ASSERT_TRUE(testing::AddStream(s.URL(), "EVENTRELAY", "eventrelay.>", 1)); },
       Cause::kStreamFull, "stream EVENTRELAY refused to store the payload", nullptr},
      {"max_msg_size below the payload", "", true, true, plain,
       [](NatsServer& s) { ASSERT_TRUE(testing::AddStream(s.URL(), "EVENTRELAY", "eventrelay.>", -1, 64)); },
       Cause::kTooLarge, "is larger than the stream or server allows", nullptr},
      {"server stops answering", "", true, true, plain, nullptr, Cause::kTimeout, "no acknowledgement within 1000 ms",
       [](JetStreamClient&, NatsServer& s) { s.Signal(SIGSTOP); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    rec_->Clear();
    NatsServer srv(dir.path() + "/srv", "s1", c.extra);
    srv.SetJetStream(c.jetstream);
    if (c.start) {
      ASSERT_TRUE(srv.Start()) << srv.Log();
    }
    if (c.prepare) c.prepare(srv);
    Settings s = MakeSettings(c.url(srv));
    s.outbox_dir = dir.path() + "/outbox";
    const uint64_t failures = Failures(c.cause);
    auto client = Client(s);
    int sent = 0;
    // A payload that fits the small stream below, one that does not.
    const std::string big = "[" + std::string(200, ' ') + "]";
    if (c.cause == Cause::kStreamFull || c.midway) {
      const uint64_t base = ProcessCounters().Acknowledged.load();
      ASSERT_FALSE(client->Send("EVENTRELAY_LOG", "null"));
      ASSERT_TRUE(AckedSince(base, 1)) << Log();
      if (c.midway) c.midway(*client, srv);
    }
    for (; sent < 3; ++sent) ASSERT_FALSE(client->Send("EVENTRELAY_LOG", big));
    ASSERT_TRUE(WaitFor([&] { return Failures(c.cause) >= failures + 3; }, 30s)) << Log();
    // Still taking payloads, and keeping every one not acknowledged.
    ASSERT_FALSE(client->Send("SERVER_STATS", big));
    EXPECT_EQ(ProcessCounters().OutboxPayloads.load(), sent + 1);
    const std::string server = c.cause == Cause::kURL ? "nats//127.0.0.1:4222" : RedactURL(c.url(srv));
    EXPECT_EQ(LogCount("ERROR nats delivery to " + server), 1u) << Log();
    EXPECT_EQ(LogCount(c.text), 1u) << Log();
    // The stream's own configuration is named once, however often it is checked.
    EXPECT_EQ(LogCount("WARN nats stream EVENTRELAY on " + srv.URL() + " does not take the subjects"),
              c.name == "stream does not take the subjects" ? 1u : 0u)
        << Log();
    EXPECT_EQ(Log().find("wrong"), std::string::npos) << "a password in the log\n" << Log();
    if (c.midway) srv.Signal(SIGCONT);
    EXPECT_FALSE(client->Stop());
  }
}

}  // namespace
}  // namespace evr::fleet
