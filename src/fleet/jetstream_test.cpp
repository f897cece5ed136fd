#include "fleet/jetstream.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <atomic>
#include <fstream>
#include <mutex>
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
    EXPECT_EQ(got[i].host_id, s.host_id);
    EXPECT_EQ(got[i].host, "web-01.example");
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
  // Bounded retention by default: a week, 10 GiB, the oldest going first.
  EXPECT_EQ(si->Config->MaxAge, std::chrono::nanoseconds(kDefaultMaxAge).count());
  EXPECT_EQ(si->Config->MaxBytes, kDefaultMaxBytes);
  EXPECT_EQ(si->Config->Discard, js_DiscardOld);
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

// Test certificates: a CA with a server certificate for 127.0.0.1 and a
// client certificate, and a second CA with a client certificate of its own.
struct Certs {
  std::string dir;
  bool ok = false;
  explicit Certs(const std::string& d) : dir(d) {
    std::filesystem::create_directories(dir);
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ofstream(dir + "/server.ext") << "subjectAltName=IP:127.0.0.1\n";
    std::ofstream(dir + "/client.ext") << "extendedKeyUsage=clientAuth\n";
    const auto ca = [&](const std::string& name) {
      return "openssl req -x509" + ec + " -days 2 -subj /CN=" + name + " -keyout " + dir + "/" + name + ".key -out " +
             dir + "/" + name + ".pem";
    };
    const auto leaf = [&](const std::string& name, const std::string& cn, const std::string& by, const std::string& ext) {
      const std::string b = dir + "/" + name;
      return "openssl req" + ec + " -subj /CN=" + cn + " -keyout " + b + ".key -out " + b + ".csr && openssl x509 -req -in " +
             b + ".csr -CA " + dir + "/" + by + ".pem -CAkey " + dir + "/" + by + ".key -CAcreateserial -days 2 -extfile " +
             dir + "/" + ext + " -out " + b + ".pem";
    };
    const std::string all = "(" + ca("ca") + " && " + ca("rogue-ca") + " && " + leaf("server", "127.0.0.1", "ca", "server.ext") +
                            " && " + leaf("client", "evr-client", "ca", "client.ext") + " && " +
                            leaf("rogue", "evr-client", "rogue-ca", "client.ext") + ") >/dev/null 2>&1";
    ok = std::system(all.c_str()) == 0;
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  // The server block of a TLS server, verifying clients when asked.
  std::string ServerTLS(bool verify) const {
    return "tls { cert_file: \"" + Path("server.pem") + "\", key_file: \"" + Path("server.key") + "\", ca_file: \"" +
           Path("ca.pem") + "\"" + (verify ? ", verify: true" : "") + " }";
  }
};

// A server that is not one: it greets as a NATS server without TLS and
// records every byte a client sends it.
class Impostor {
 public:
  Impostor() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        const std::string info =
            "INFO {\"server_id\":\"IMPOSTOR\",\"version\":\"2.9.10\",\"go\":\"go1.19\",\"host\":\"127.0.0.1\","
            "\"port\":" + std::to_string(port_) + ",\"headers\":true,\"max_payload\":1048576,\"proto\":1}\r\n";
        (void)::send(c, info.data(), info.size(), MSG_NOSIGNAL);
        // Whatever comes within a moment; a client that sends nothing has
        // closed by then.
        for (int i = 0; i < 10; ++i) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 50) <= 0) continue;
          char buf[4096];
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          std::lock_guard lk(mu_);
          got_.append(buf, static_cast<size_t>(n));
        }
        ::close(c);
      }
    });
  }
  ~Impostor() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }
  std::string Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::string got_;
  std::thread thread_;
};

// A tls:// URL, or a CA setting, requires TLS of every server of the list:
// a server without it is a TLS failure with its cause, and never receives
// the credentials (a plaintext impostor, a real server without TLS).
TEST_F(JetStreamTest, TLSIsRequiredAndCredentialsNeverGoOutInClear) {
  Certs certs(tmp_.path() + "/certs");
  ASSERT_TRUE(certs.ok) << "openssl could not make test certificates";
  Impostor impostor;
  NatsServer plain(tmp_.path() + "/plain", "p1", "authorization { user: alice, password: S3cretPW }");
  ASSERT_TRUE(plain.Start()) << plain.Log();
  const std::string imp = "127.0.0.1:" + std::to_string(impostor.Port());
  const std::string real = "127.0.0.1:" + std::to_string(plain.Port());
  const struct {
    const char* name;
    std::string urls;
    bool ca;
    std::function<bool()> contacted;
  } cases[] = {
      {"tls:// URL, impostor", "tls://alice:S3cretPW@" + imp, false, [&] { return impostor.Accepted() > 0; }},
      {"CA set, nats:// URL, impostor", "nats://alice:S3cretPW@" + imp, true, [&] { return impostor.Accepted() > 0; }},
      {"one tls:// URL in the list, the other server plaintext", "nats://alice:S3cretPW@" + real + ",tls://" + imp,
       false, [&] { return impostor.Accepted() > 0; }},
      {"tls:// URL, real server without TLS", "tls://alice:S3cretPW@" + real, true, [] { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    rec_->Clear();
    Settings s = MakeSettings(c.urls);
    s.outbox_dir = dir.path() + "/outbox";
    if (c.ca) s.ca = certs.Path("ca.pem");
    s.tls = true;  // as LoadSettings makes it for these settings
    const uint64_t tls = Failures(Cause::kTLS);
    const uint64_t acked = ProcessCounters().Acknowledged.load();
    auto client = Client(s);
    ASSERT_FALSE(client->Send("EVENTRELAY_LOG", "null"));
    ASSERT_TRUE(WaitFor([&] { return Failures(Cause::kTLS) >= tls + 2; }, 30s)) << Log();
    EXPECT_TRUE(c.contacted());
    EXPECT_FALSE(client->Stop());
    EXPECT_EQ(ProcessCounters().Acknowledged.load(), acked) << "delivered without TLS";
    EXPECT_EQ(impostor.Got().find("S3cretPW"), std::string::npos) << impostor.Got();
    EXPECT_EQ(impostor.Got().find("CONNECT"), std::string::npos) << impostor.Got();
    EXPECT_EQ(LogCount("(tls): the server does not offer TLS"), 1u) << Log();
    EXPECT_EQ(Log().find("S3cretPW"), std::string::npos) << Log();
  }
  // The same settings check of the environment.
  fgw::testing::ScopedEnv url(kURLEnv, "tls://alice:S3cretPW@127.0.0.1:4222");
  std::vector<std::string> problems;
  EXPECT_TRUE(LoadSettings(problems).tls);
}

// A server that verifies clients: the configured certificate is accepted;
// none, or one of another CA, is refused and named as the cause.
TEST_F(JetStreamTest, ClientCertificatesForServersThatVerifyClients) {
  Certs certs(tmp_.path() + "/certs");
  ASSERT_TRUE(certs.ok) << "openssl could not make test certificates";
  NatsServer srv(tmp_.path() + "/srv", "s1", certs.ServerTLS(true));
  ASSERT_TRUE(srv.Start()) << srv.Log();
  const std::string url = "tls://127.0.0.1:" + std::to_string(srv.Port());
  const struct {
    const char* name;
    std::string cert, key;
    bool delivered;
    const char* text;
  } cases[] = {
      {"the fleet's client certificate", certs.Path("client.pem"), certs.Path("client.key"), true, ""},
      {"no client certificate", "", "", false, "it requires a client certificate (EVENTRELAY_NATS_CERT and EVENTRELAY_NATS_KEY)"},
      {"a certificate of another CA", certs.Path("rogue.pem"), certs.Path("rogue.key"), false,
       "it did not accept the client certificate"},
      {"a key file that is missing", certs.Path("client.pem"), certs.Path("missing.key"), false,
       "EVENTRELAY_NATS_KEY file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    rec_->Clear();
    Settings s = MakeSettings(url);
    s.outbox_dir = dir.path() + "/outbox";
    s.ca = certs.Path("ca.pem");
    s.cert = c.cert;
    s.key = c.key;
    const uint64_t tls = Failures(Cause::kTLS);
    const uint64_t other = Failures(Cause::kOther);
    const uint64_t acked = ProcessCounters().Acknowledged.load();
    auto client = Client(s);
    ASSERT_FALSE(client->Send("EVENTRELAY_LOG", "null"));
    if (c.delivered) {
      ASSERT_TRUE(AckedSince(acked, 1)) << Log();
    } else {
      ASSERT_TRUE(WaitFor([&] { return Failures(Cause::kTLS) >= tls + 2; }, 30s)) << Log();
      EXPECT_EQ(ProcessCounters().Acknowledged.load(), acked);
      EXPECT_EQ(LogCount(c.text), 1u) << Log();
      EXPECT_EQ(Failures(Cause::kOther), other) << Log();
    }
    EXPECT_FALSE(client->Stop());
  }
  // fleetcat reads the stream back with the same files.
  ReadOptions o;
  o.servers = {url};
  o.stream = kDefaultStream;
  o.ca = certs.Path("ca.pem");
  o.cert = certs.Path("client.pem");
  o.key = certs.Path("client.key");
  auto r = ReadStream(o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->size(), 1u);
}

// Each setting file and each kind of connection failure has its own cause,
// and its message names the file.
TEST_F(JetStreamTest, CausesOfFilesAndLostServers) {
  NatsServer srv(tmp_.path() + "/srv", "s1");
  ASSERT_TRUE(srv.Start()) << srv.Log();
  const std::string garbage = tmp_.path() + "/garbage.creds";
  std::ofstream(garbage) << "this is not a credentials file\n";
  const struct {
    const char* name;
    std::function<void(Settings&)> set;
    Cause cause;
    std::string text;
  } cases[] = {
      {"missing creds", [&](Settings& s) { s.creds = tmp_.path() + "/none.creds"; }, Cause::kCredentials,
       "credentials file " + tmp_.path() + "/none.creds (EVENTRELAY_NATS_CREDS): No such file or directory"},
      {"garbage creds", [&](Settings& s) { s.creds = garbage; }, Cause::kCredentials,
       "credentials file " + garbage + " (EVENTRELAY_NATS_CREDS) is not a NATS credentials file"},
      {"missing CA", [&](Settings& s) { s.ca = tmp_.path() + "/none.pem"; s.tls = true; }, Cause::kTLS,
       "EVENTRELAY_NATS_CA file " + tmp_.path() + "/none.pem: No such file or directory"},
      {"CA that is no PEM", [&](Settings& s) { s.ca = garbage; s.tls = true; }, Cause::kTLS,
       "EVENTRELAY_NATS_CA file " + garbage + " holds no PEM block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    rec_->Clear();
    Settings s = MakeSettings(srv.URL());
    s.outbox_dir = dir.path() + "/outbox";
    c.set(s);
    const uint64_t n = Failures(c.cause);
    const uint64_t other = Failures(Cause::kOther);
    auto client = Client(s);
    ASSERT_FALSE(client->Send("EVENTRELAY_LOG", "null"));
    ASSERT_TRUE(WaitFor([&] { return Failures(c.cause) >= n + 2; }, 30s)) << Log();
    EXPECT_EQ(LogCount(c.text), 1u) << Log();
    EXPECT_EQ(Failures(Cause::kOther), other);
    EXPECT_FALSE(client->Stop());
  }
  // A server that goes away after the connection was made: the connection
  // is lost, and the attempts after that are refused, not timed out.
  rec_->Clear();
  Settings s = MakeSettings(srv.URL());
  const uint64_t acked = ProcessCounters().Acknowledged.load();
  const uint64_t refused = Failures(Cause::kRefused);
  const uint64_t timeouts = Failures(Cause::kTimeout);
  auto client = Client(s);
  ASSERT_FALSE(client->Send("EVENTRELAY_LOG", "null"));
  ASSERT_TRUE(AckedSince(acked, 1)) << Log();
  srv.Kill();
  ASSERT_FALSE(client->Send("EVENTRELAY_LOG", "[1]"));
  ASSERT_TRUE(WaitFor([&] { return Failures(Cause::kRefused) >= refused + 3; }, 30s)) << Log();
  EXPECT_EQ(Failures(Cause::kTimeout), timeouts) << Log();
  EXPECT_EQ(LogCount("failed (refused): connection refused"), 1u) << Log();
  EXPECT_FALSE(client->Stop());
}

// A stream made beforehand with a duplicate window shorter than the setting:
// said once, not silently used.
TEST_F(JetStreamTest, ShorterDuplicateWindowOfAnExistingStreamIsSaid) {
  NatsServer srv(tmp_.path() + "/srv", "s1");
  ASSERT_TRUE(srv.Start()) << srv.Log();
  ASSERT_TRUE(testing::AddStream(srv.URL(), "EVENTRELAY", "eventrelay.>"));  // the server's default window, 2m
  Settings s = MakeSettings(srv.URL());
  const uint64_t acked = ProcessCounters().Acknowledged.load();
  auto c = Client(s);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(c->Send("EVENTRELAY_LOG", std::to_string(i)));
  ASSERT_TRUE(AckedSince(acked, 3)) << Log();
  EXPECT_FALSE(c->Stop());
  EXPECT_EQ(LogCount("WARN nats stream EVENTRELAY on " + srv.URL() +
                     " keeps message IDs for 2m0s only, less than the 1h0m0s of EVENTRELAY_NATS_DUPLICATE_WINDOW"),
            1u)
      << Log();
}

// The outbox on disk: a second client on it is refused; a file changed on
// disk is dropped with an error line and counted, the others delivered; a
// removed directory is made again and what comes after is delivered.
TEST_F(JetStreamTest, OutboxLockChecksumAndRecreation) {
  NatsServer srv(tmp_.path() + "/srv", "s1");
  Settings s = MakeSettings(srv.URL());
  auto a = Client(s);
  JetStreamClient second(s, kVersion, Fast());
  Error err = second.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("is in use by another process (pid " + std::to_string(::getpid()) + ")"),
            std::string::npos)
      << err.Message();
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(a->Send("EVENTRELAY_LOG", "{\"times\":" + std::to_string(i) + "}"));
  // The daemon restarts (what it was given is read back from disk), and a
  // digit is changed in the third payload's file meanwhile.
  EXPECT_FALSE(a->Stop());
  a.reset();
  const auto files = OutboxFiles();
  ASSERT_EQ(files.size(), 6u);
  std::string data;
  {
    std::ifstream in(files[2], std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t at = data.find("\"times\":2");
  ASSERT_NE(at, std::string::npos);
  data[at + 8] = '7';
  std::ofstream(files[2], std::ios::binary | std::ios::trunc) << data;
  const uint64_t dropped = ProcessCounters().Dropped.load();
  const uint64_t acked = ProcessCounters().Acknowledged.load();
  a = Client(s);
  EXPECT_EQ(ProcessCounters().Dropped.load() - dropped, 1u);
  EXPECT_EQ(LogCount("ERROR nats outbox: removed a damaged outbox file, its payload is lost: read " + files[2] +
                     ": checksum mismatch"),
            1u)
      << Log();
  ASSERT_TRUE(srv.Start()) << srv.Log();
  ASSERT_TRUE(AckedSince(acked, 5)) << Log();
  // The directory removed while the server is away, with two payloads in it.
  srv.Kill();
  for (int i = 6; i < 8; ++i) ASSERT_FALSE(a->Send("EVENTRELAY_LOG", "{\"times\":" + std::to_string(i) + "}"));
  std::filesystem::remove_all(s.outbox_dir);
  for (int i = 8; i < 11; ++i) ASSERT_FALSE(a->Send("EVENTRELAY_LOG", "{\"times\":" + std::to_string(i) + "}"));
  EXPECT_EQ(LogCount("ERROR nats outbox " + s.outbox_dir + " had been removed: made it again; 2 payloads"), 1u) << Log();
  EXPECT_EQ(ProcessCounters().Dropped.load() - dropped, 3u);
  ASSERT_TRUE(srv.Start()) << srv.Log();
  ASSERT_TRUE(AckedSince(acked, 8)) << Log();
  EXPECT_FALSE(a->Stop());
  std::vector<std::string> got;
  for (const auto& m : Stored(srv.URL())) got.push_back(m.body);
  std::vector<std::string> want;
  for (int i : {0, 1, 3, 4, 5, 8, 9, 10}) want.push_back(HTTPSBody({"EVENTRELAY_LOG", "{\"times\":" + std::to_string(i) + "}"}));
  EXPECT_EQ(got, want);
}

// Many payloads with many in flight: every one once, in the order sent.
TEST_F(JetStreamTest, WindowsKeepTheOrder) {
  NatsServer srv(tmp_.path() + "/srv", "s1");
  Settings s = MakeSettings(srv.URL());
  s.in_flight = 32;
  auto c = Client(s);
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    const std::string p = "{\"n\":" + std::to_string(i) + "}";
    ASSERT_FALSE(c->Send(i % 3 ? "EVENTRELAY_LOG" : "SERVER_STATS", p));
    want.push_back(HTTPSBody({i % 3 ? "EVENTRELAY_LOG" : "SERVER_STATS", p}));
  }
  const uint64_t acked = ProcessCounters().Acknowledged.load();
  ASSERT_TRUE(srv.Start()) << srv.Log();
  ASSERT_TRUE(AckedSince(acked, 300)) << Log();
  EXPECT_FALSE(c->Stop());
  std::vector<std::string> got;
  for (const auto& m : Stored(srv.URL())) got.push_back(m.body);
  EXPECT_EQ(got, want);
}

// A host publishes at its own phase within the spread, whenever the payload
// was handed in: never before that moment.
TEST_F(JetStreamTest, PublishesAtTheHostsPhase) {
  NatsServer srv(tmp_.path() + "/srv", "s1");
  ASSERT_TRUE(srv.Start()) << srv.Log();
  Settings s = MakeSettings(srv.URL());
  s.spread = 2s;
  const int64_t phase = std::chrono::duration_cast<std::chrono::milliseconds>(PhaseOf(s.host_id, s.spread)).count();
  auto c = Client(s);
  for (int i = 0; i < 3; ++i) {
    const uint64_t acked = ProcessCounters().Acknowledged.load();
    const int64_t sent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_FALSE(c->Send("EVENTRELAY_LOG", "null"));
    ASSERT_TRUE(AckedSince(acked, 1)) << Log();
    const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    int64_t due = sent - sent % 2000 + phase;
    if (due < sent) due += 2000;
    EXPECT_GE(at, due) << "published before the host's phase";
    std::this_thread::sleep_for(std::chrono::milliseconds(300 * i));  // another point of the period
  }
  EXPECT_FALSE(c->Stop());
}

// A rolling restart of a cluster leaves the last server restarted without
// clients unless connections move on their own: renewed after their
// lifetime on a random server, a fleet spreads over all three again.
TEST_F(JetStreamTest, AFleetRebalancesAfterARollingRestart) {
  std::vector<int> http;
  for (int i = 0; i < 3; ++i) http.push_back(testing::FreePort());
  testing::NatsCluster cluster(tmp_.path() + "/cluster", 3,
                               [&](int i) { return "http: 127.0.0.1:" + std::to_string(http[static_cast<size_t>(i)]); });
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(WaitFor([&] { return testing::JetStreamReady(cluster.URLs()); }, 60s));
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<JetStreamClient>> fleet;
  for (int i = 0; i < 12; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    Settings s = MakeSettings(cluster.URLs());
    s.outbox_dir = dirs.back()->path() + "/outbox";
    s.rebalance = 2s;
    fleet.push_back(Client(s));
  }
  // Every host submits now and then, as the daemon does once a period.
  std::atomic<bool> done{false};
  std::thread submitter([&] {
    while (!done) {
      for (auto& c : fleet) (void)c->Send("SERVER_STATS", "{}");
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto counts = [&] {
    std::vector<int> n;
    for (int p : http) n.push_back(testing::ClientConnections(p));
    return n;
  };
  const auto all_served = [&] {
    for (int n : counts()) {
      if (n < 1) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor(all_served, 30s)) << ::testing::PrintToString(counts());
  for (size_t i = 0; i < cluster.size(); ++i) {
    cluster[i].Kill();
    ASSERT_TRUE(WaitFor([&] { return testing::ClientConnections(http[(i + 1) % 3]) >= 0; }, 10s));
    ASSERT_TRUE(cluster[i].Start());
    ASSERT_TRUE(WaitFor([&] { return testing::ClientConnections(http[i]) >= 0; }, 20s));
  }
  EXPECT_TRUE(WaitFor(all_served, 30s)) << "after the rolling restart: " << ::testing::PrintToString(counts());
  done = true;
  submitter.join();
  for (auto& c : fleet) EXPECT_FALSE(c->Stop());
}

// Secrets in files others can read are named once at start.
TEST_F(JetStreamTest, WarnsOfSecretFilesOthersCanRead) {
  const std::string root = tmp_.path() + "/root";
  std::filesystem::create_directories(root + "/etc/default");
  fgw::testing::ScopedEnv env("EVENTRELAY_ROOT", root.c_str());
  const std::string creds = tmp_.path() + "/fleet.creds", key = tmp_.path() + "/client.key",
                    envfile = root + "/etc/default/eventrelay";
  for (const std::string& f : {creds, key, envfile}) std::ofstream(f) << "secret\n";
  for (const mode_t mode : {0644, 0600}) {
    SCOPED_TRACE(mode);
    rec_->Clear();
    for (const std::string& f : {creds, key, envfile}) ::chmod(f.c_str(), mode);
    TempDir dir;
    Settings s = MakeSettings("nats://127.0.0.1:1");
    s.outbox_dir = dir.path() + "/outbox";
    s.creds = creds;
    s.key = key;
    auto c = Client(s);
    EXPECT_FALSE(c->Stop());
    const size_t want = mode == 0644 ? 1 : 0;
    EXPECT_EQ(LogCount("WARN nats: the credentials file " + creds + " is readable by every user (mode 0644)"), want)
        << Log();
    EXPECT_EQ(LogCount("WARN nats: the client key " + key + " is readable by every user"), want) << Log();
    EXPECT_EQ(LogCount("WARN nats: the environment file " + envfile + " is readable by every user"), want) << Log();
  }
}

}  // namespace
}  // namespace evr::fleet
