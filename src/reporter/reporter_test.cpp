#include "reporter/reporter.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fault.h"
#include "reporter/test_server.h"

// This program's own getrandom stands in front of the C library's: while a
// test has asked for known bytes, calls from that test's thread get 00 01 02
// ... in order and are recorded; every other call goes to the kernel.
namespace known_random {
std::mutex mu;
std::atomic<bool> active{false};
pthread_t owner;
unsigned char next = 0;
std::vector<size_t> requests;
}  // namespace known_random

extern "C" ssize_t getrandom(void* buf, size_t n, unsigned int flags) {
  if (known_random::active.load() && pthread_equal(pthread_self(), known_random::owner)) {
    std::lock_guard lk(known_random::mu);
    known_random::requests.push_back(n);
    auto* out = static_cast<unsigned char*>(buf);
    for (size_t i = 0; i < n; ++i) out[i] = known_random::next++;
    return static_cast<ssize_t>(n);
  }
  return syscall(SYS_getrandom, buf, n, flags);
}

namespace evr::reporter {
namespace {

using json = nlohmann::json;
using testing::EnvelopeLines;
using evr::testing::RunCaptured;
using testing::TestServer;

struct Parsed {
  json header, item, payload;
  std::string payload_text;
};

// Checks the envelope framing and returns its three parts.
Parsed ParseEnvelope(const std::string& body) {
  Parsed p;
  auto lines = EnvelopeLines(body);
  EXPECT_EQ(lines.size(), 3u) << body;
  if (lines.size() < 3) return p;
  p.header = json::parse(lines[0]);
  p.item = json::parse(lines[1]);
  p.payload_text = lines[2];
  p.payload = json::parse(lines[2]);
  EXPECT_EQ(p.item["length"].get<size_t>(), lines[2].size());
  EXPECT_EQ(p.header["event_id"], p.payload["event_id"]);
  return p;
}

size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

TEST(DSN, ParsesValidForms) {
  struct Case {
    const char* text;
    const char* url;
    const char* key;
    const char* secret;
  } cases[] = {
      {"https://abc@o1.example.com/42", "https://o1.example.com/api/42/envelope/", "abc", ""},
      {"http://abc:shh@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/", "abc", "shh"},
      {"https://abc@host.example/sub/path/3", "https://host.example/sub/path/api/3/envelope/", "abc", ""},
      {"http://k@[::1]:8080/1", "http://[::1]:8080/api/1/envelope/", "k", ""},
  };
  for (const auto& c : cases) {
    DSN d;
    ASSERT_FALSE(DSN::Parse(c.text, &d)) << c.text;
    EXPECT_EQ(d.EnvelopeURL(), c.url);
    EXPECT_EQ(d.public_key, c.key);
    EXPECT_EQ(d.secret, c.secret);
  }
  DSN d;
  ASSERT_FALSE(DSN::Parse("http://abc:shh@h/1", &d));
  EXPECT_EQ(d.AuthHeader(), std::string("Sentry sentry_version=7, sentry_client=evr.reporter/") + kBuildVersion + ", sentry_key=abc, "
                            "sentry_secret=shh");
  ASSERT_FALSE(DSN::Parse("http://abc@h/1", &d));
  EXPECT_EQ(d.AuthHeader(), std::string("Sentry sentry_version=7, sentry_client=evr.reporter/") + kBuildVersion + ", sentry_key=abc");
}

TEST(DSN, MalformedIsAClearErrorWithoutTheKey) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"abc@host/1", "invalid DSN: missing scheme"},
      {"ftp://k@host/1", "invalid DSN: unsupported scheme \"ftp\""},
      {"https://host/1", "invalid DSN: missing public key"},
      {"https://:secretonly@host/1", "invalid DSN: missing public key"},
      {"https://k@/1", "invalid DSN: missing host"},
      {"https://k@host", "invalid DSN: missing project id"},
      {"https://k@host/", "invalid DSN: missing project id"},
      {"https://k@host/abc", "invalid DSN: project id is not a number"},
      {"https://k@host:99999/1", "invalid DSN: port out of range"},
      {"https://k@host:x1/1", "invalid DSN: port is not a number"},
      {"https://k@host/1?x=y", "invalid DSN: query or fragment not allowed"},
  };
  for (const auto& c : cases) {
    DSN d;
    Error err = DSN::Parse(c.text, &d);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.message) << c.text;
  }
  std::shared_ptr<Client> c;
  EXPECT_TRUE(Client::New(ClientOptions{.dsn = "nonsense"}, &c));
  EXPECT_EQ(c, nullptr);
}

TEST(ReporterClient, EventEnvelopeOnTheWire) {
  TestServer server;
  std::shared_ptr<Client> c;
  ClientOptions o;
  o.dsn = server.DSN("pubkey", "42");
  ASSERT_FALSE(Client::New(o, &c));
  c->SetTag("component", "system");
  c->SetTag("scope", "from scope");

  Event ev;
  ev.message = "failed to do <x> & \"y\"\nsecond line";
  ev.tags["role"] = "web";
  ev.tags["component"] = "event wins";
  ev.user.id = "host@10.0.0.1";
  ev.contexts["process wrapper"] = {{"wrapper version", "\"" + std::string(kBuildVersion) + "\""}, {"command", "\"ls\""}};
  ev.extra = {{"path", "\"/x\""}, {"n", "5"}};
  for (int i = 0; i < 15; ++i) {
    Breadcrumb b;
    b.timestamp = SystemClock().Now();
    b.message = "crumb " + std::to_string(i);
    b.level = "info";
    ev.breadcrumbs.push_back(b);
  }
  std::string id = c->CaptureEvent(ev);
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(c->Flush(std::chrono::seconds(5)));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/42/envelope/");
  EXPECT_EQ(r.headers.at("x-sentry-auth"),
            std::string("Sentry sentry_version=7, sentry_client=evr.reporter/") + kBuildVersion + ", sentry_key=pubkey");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-sentry-envelope");

  Parsed p = ParseEnvelope(r.body);
  EXPECT_EQ(p.header["event_id"], id);
  EXPECT_TRUE(p.header.contains("sent_at"));
  EXPECT_EQ(p.header["sdk"]["name"], "evr.reporter");
  EXPECT_EQ(p.item["type"], "event");
  const json& e = p.payload;
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["release"], kBuildVersion);
  EXPECT_EQ(e["platform"], "native");
  EXPECT_TRUE(e["timestamp"].is_number());
  EXPECT_EQ(e["message"], ev.message);
  EXPECT_EQ(e["tags"], json({{"role", "web"}, {"component", "event wins"}, {"scope", "from scope"}}));
  EXPECT_EQ(e["user"], json({{"id", "host@10.0.0.1"}}));
  EXPECT_EQ(e["contexts"]["process wrapper"]["wrapper version"], kBuildVersion);
  EXPECT_EQ(e["contexts"]["process wrapper"]["command"], "ls");
  EXPECT_EQ(e["extra"], json({{"path", "/x"}, {"n", 5}}));
  auto crumbs = e["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 10u);  // the newest ten, oldest first
  EXPECT_EQ(crumbs[0]["message"], "crumb 5");
  EXPECT_EQ(crumbs[9]["message"], "crumb 14");
}

TEST(ReporterClient, ExceptionEventAndSecretInAuth) {
  TestServer server;
  std::shared_ptr<Client> c;
  ASSERT_FALSE(Client::New(ClientOptions{.dsn = "http://k:s3@127.0.0.1:" + std::to_string(server.port()) + "/9",
                                         .synchronous = true},
                           &c));
  std::vector<Frame> frames = ParseStackText("inner()\n\t/src/a.cpp:10\nouter()\n\t??:0\n");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].function, "outer()");  // oldest first
  EXPECT_EQ(frames[1].filename, "/src/a.cpp");
  EXPECT_EQ(frames[1].lineno, 10);
  ASSERT_FALSE(c->CaptureException("Fault", "boom", frames, false).empty());
  auto reqs = server.Requests();  // synchronous: already there
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].headers.at("x-sentry-auth").find(", sentry_secret=s3"), std::string::npos);
  Parsed p = ParseEnvelope(reqs[0].body);
  const json& x = p.payload["exception"]["values"][0];
  EXPECT_EQ(x["type"], "Fault");
  EXPECT_EQ(x["value"], "boom");
  EXPECT_EQ(x["mechanism"], json({{"type", "generic"}, {"handled", false}}));
  EXPECT_EQ(x["stacktrace"]["frames"][1], json({{"function", "inner()"}, {"filename", "/src/a.cpp"}, {"lineno", 10}}));
  EXPECT_EQ(x["stacktrace"]["frames"][0], json({{"function", "outer()"}}));
}

TEST(ReporterClient, AttachedStackAndHookOnMessageEvents) {
  TestServer server;
  std::shared_ptr<Client> c;
  ClientOptions o;
  o.dsn = server.DSN();
  o.synchronous = true;
  o.attach_stacktrace = true;
  o.before_send = [](Event& ev) {
    ev.tags["hooked"] = "yes";
    return ev.message != "drop me";
  };
  ASSERT_FALSE(Client::New(o, &c));
  EXPECT_TRUE(c->CaptureMessage("drop me").empty());
  ASSERT_FALSE(c->CaptureMessage("keep me", "warning").empty());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  Parsed p = ParseEnvelope(reqs[0].body);
  EXPECT_EQ(p.payload["level"], "warning");
  EXPECT_EQ(p.payload["tags"]["hooked"], "yes");
  EXPECT_FALSE(p.payload["threads"]["values"][0]["stacktrace"]["frames"].empty());
}

TEST(ReporterClient, TransactionsFollowTracingAndSampleRate) {
  TestServer server;
  std::shared_ptr<Client> on, off, never;
  ASSERT_FALSE(Client::New({.dsn = server.DSN(), .synchronous = true, .enable_tracing = true,
                            .traces_sample_rate = 1.0},
                           &on));
  ASSERT_FALSE(Client::New({.dsn = server.DSN(), .synchronous = true, .enable_tracing = false,
                            .traces_sample_rate = 1.0},
                           &off));
  ASSERT_FALSE(Client::New({.dsn = server.DSN(), .synchronous = true, .enable_tracing = true,
                            .traces_sample_rate = 0.0},
                           &never));
  for (auto* c : {&off, &never}) {
    Transaction t = (*c)->StartTransaction("rotate", "fgw");
    EXPECT_FALSE(t.Sampled());
    t.Finish();
  }
  EXPECT_EQ(server.Requests().size(), 0u);

  on->SetTag("component", "fgw");
  Transaction t = on->StartTransaction("rotate", "fgw.rotate");
  ASSERT_TRUE(t.Sampled());
  t.SetTag("component", "fgw");
  t.SetData("result", "\"ok\"");
  t.SetData("duration_ms", "12");
  t.Finish("ok");
  t.Finish("ok");  // once only
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  Parsed p = ParseEnvelope(reqs[0].body);
  EXPECT_EQ(p.item["type"], "transaction");
  const json& tx = p.payload;
  EXPECT_EQ(tx["type"], "transaction");
  EXPECT_EQ(tx["transaction"], "rotate");
  EXPECT_LE(tx["start_timestamp"].get<double>(), tx["timestamp"].get<double>());
  EXPECT_EQ(tx["contexts"]["trace"]["trace_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(tx["contexts"]["trace"]["span_id"].get<std::string>().size(), 16u);
  EXPECT_EQ(tx["contexts"]["trace"]["status"], "ok");
  EXPECT_EQ(tx["contexts"]["trace"]["data"]["duration_ms"], 12);
  EXPECT_EQ(tx["extra"]["result"], "ok");
  EXPECT_EQ(tx["tags"]["component"], "fgw");
}

TEST(ReporterClient, RateLimitsDropInsteadOfRetrying) {
  TestServer server;
  FakeClock clock;
  std::shared_ptr<Client> c;
  ASSERT_FALSE(Client::New({.dsn = server.DSN(), .synchronous = true, .enable_tracing = true,
                            .traces_sample_rate = 1.0, .clock = &clock},
                           &c));
  // A 200 may carry limits too: errors limited for 60 s, transactions not.
  server.Answer(200, "X-Sentry-Rate-Limits: 60:error;default:organization:quota, 5:monitor::x\r\n");
  ASSERT_FALSE(c->CaptureMessage("one").empty());
  EXPECT_TRUE(c->CaptureMessage("two").empty());
  auto t = c->StartTransaction("tx", "op");
  t.Finish();
  EXPECT_EQ(server.Requests().size(), 2u);  // the first event and the transaction
  EXPECT_EQ(c->Stats().rate_limited, 1u);

  clock.Advance(std::chrono::seconds(61));
  server.Answer(429, "Retry-After: 3\r\n");  // no limits header: Retry-After for everything
  EXPECT_TRUE(c->CaptureMessage("three").empty());  // sent, answered 429, dropped
  EXPECT_EQ(server.Requests().size(), 3u);
  auto t2 = c->StartTransaction("tx", "op");
  t2.Finish();
  EXPECT_EQ(server.Requests().size(), 3u);  // everything limited now
  clock.Advance(std::chrono::seconds(4));
  server.Answer(429);  // neither header: 60 s for everything
  c->CaptureMessage("four");
  EXPECT_EQ(server.Requests().size(), 4u);
  clock.Advance(std::chrono::seconds(59));
  c->CaptureMessage("five");
  EXPECT_EQ(server.Requests().size(), 4u);
  clock.Advance(std::chrono::seconds(2));
  server.Answer(200);
  EXPECT_FALSE(c->CaptureMessage("six").empty());
  EXPECT_EQ(server.Requests().size(), 5u);
}

TEST(RateLimitHeaders, Forms) {
  const SysTime now = SysTime(std::chrono::seconds(1000));
  auto at = [&](int s) { return now + std::chrono::seconds(s); };
  struct Case {
    long status;
    const char* retry_after;
    const char* limits;
    std::map<std::string, SysTime> want;
  } cases[] = {
      {200, "", "", {}},
      {200, "", "60:error;transaction:organization:quota", {{"error", at(60)}, {"transaction", at(60)}}},
      {200, "", "30::key, 90:error:org", {{"", at(30)}, {"error", at(90)}}},
      {200, "", " 2.5 :error", {{"error", now + std::chrono::milliseconds(2500)}}},
      {200, "", "abc:error, :error, -5:default", {{"default", at(60)}}},  // junk skipped; negative = 60 s
      {429, "", "", {{"", at(60)}}},
      {429, "7", "", {{"", at(7)}}},
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", "", {{"", at(60)}}},
      {429, "7", "20:transaction", {{"transaction", at(20)}}},  // the limits header wins
      {500, "7", "", {}},
  };
  for (const auto& c : cases) {
    std::map<std::string, SysTime> got;
    ApplyRateLimitHeaders(c.status, c.retry_after, c.limits, now, &got);
    EXPECT_EQ(got, c.want) << c.status << " " << c.retry_after << " " << c.limits;
  }
  // A shorter limit never shortens a longer one.
  std::map<std::string, SysTime> got{{"error", at(100)}};
  ApplyRateLimitHeaders(200, "", "10:error", now, &got);
  EXPECT_EQ(got["error"], at(100));
}

TEST(ReporterClient, NoThreadNoSendUntilFirstEvent) {
  TestServer server;  // its own thread exists before the count
  const size_t before = ThreadCount();
  std::shared_ptr<Client> c;
  ASSERT_FALSE(Client::New({.dsn = server.DSN()}, &c));
  EXPECT_TRUE(c->Flush(std::chrono::milliseconds(1)));
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(server.Requests().size(), 0u);
  c->CaptureMessage("first");
  EXPECT_EQ(ThreadCount(), before + 1);
  EXPECT_TRUE(c->Flush(std::chrono::seconds(5)));
  EXPECT_EQ(server.Requests().size(), 1u);

  // An empty DSN sends nothing and starts nothing.
  std::shared_ptr<Client> quiet;
  ASSERT_FALSE(Client::New({.dsn = ""}, &quiet));
  EXPECT_TRUE(quiet->CaptureMessage("x").empty());
  EXPECT_TRUE(quiet->Flush(std::chrono::milliseconds(1)));
  EXPECT_EQ(ThreadCount(), before + 1);
}

TEST(ReporterClient, BoundedQueueAndFlushTimeout) {
  TestServer server;
  server.NeverAnswer();
  std::shared_ptr<Client> c;
  ASSERT_FALSE(Client::New({.dsn = server.DSN(), .send_timeout = std::chrono::seconds(2), .queue_size = 3}, &c));
  int queued = 0;
  for (int i = 0; i < 10; ++i) queued += c->CaptureMessage("x").empty() ? 0 : 1;
  // One may already be with the sender, so 3 or 4 got in; the rest dropped.
  EXPECT_GE(queued, 3);
  EXPECT_LE(queued, 4);
  EXPECT_EQ(c->Stats().queue_full, static_cast<uint64_t>(10 - queued));
  EXPECT_FALSE(c->Flush(std::chrono::milliseconds(200)));
  auto start = std::chrono::steady_clock::now();
  c->Close();  // cuts the send in progress short
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The error-reporting service answers small JSON: an answer without end is
// read up to a limit and the send fails there, instead of growing the
// process by what the peer sends (here well within the 5-second limit).
TEST(ReporterClient, AnAnswerWithoutEndFailsTheSend) {
  TestServer server;
  server.AnswerEndless();
  std::shared_ptr<Client> c;
  ASSERT_FALSE(Client::New({.dsn = server.DSN(), .synchronous = true}, &c));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->CaptureMessage("a long answer").empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900)) << "ended by the time limit";
  EXPECT_EQ(c->Stats().failed, 1u);
  EXPECT_EQ(c->Stats().sent, 0u);
}

// Slow on purpose: the 5-second limit of one synchronous send.
TEST(ReporterClient, SynchronousSendGivesUpAfterFiveSeconds) {
  TestServer server;
  server.NeverAnswer();
  std::shared_ptr<Client> c;
  ASSERT_FALSE(Client::New({.dsn = server.DSN(), .synchronous = true}, &c));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->CaptureMessage("nobody listens").empty());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(7000));
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(c->Stats().failed, 1u);
}

TEST(ReporterGlobal, InitCurrentEnableFlush) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  TestServer a, b;
  auto r = RunCaptured([&] {
    EXPECT_EQ(Current(), nullptr);
    EXPECT_FALSE(Flush());  // not enabled: false at once
    ASSERT_FALSE(Init({.dsn = a.DSN()}, std::chrono::seconds(5)));
    auto first = Current();
    ASSERT_NE(first, nullptr);
    Error err = Init({.dsn = "https://nokey.example/1"}, std::chrono::seconds(5));
    EXPECT_EQ(err.Message(), "invalid DSN: missing public key");
    EXPECT_EQ(Current(), first);  // a failed Init leaves the current client
    first->CaptureMessage("to a");
    EXPECT_FALSE(Flush());  // still not enabled
    Enable();
    EXPECT_TRUE(Flush());
    std::shared_ptr<Client> gw;
    ASSERT_FALSE(Client::New({.dsn = b.DSN()}, &gw));
    SetCurrent(gw);
    Current()->CaptureMessage("to b");
    EXPECT_TRUE(Flush());
  });
  EXPECT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(a.Requests().size(), 1u);
  EXPECT_EQ(b.Requests().size(), 1u);
}

[[gnu::noinline]] void ThrowFault() { throw Fault("task exploded"); }

// A task body faulting on a thread of its own, under the daemon's handler.
void FaultInTask() {
  SetFaultHandler(CapturePanic);
  std::thread t([] {
    (void)RunGuarded([]() -> Error {
      ThrowFault();
      return {};
    });
  });
  t.join();
}

TEST(FaultCapture, EnabledReportsFlushesAndEnds) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  TestServer server;
  auto r = RunCaptured([&] {
    ASSERT_FALSE(Init({.dsn = server.DSN()}, std::chrono::seconds(5)));
    Enable();
    FaultInTask();
  });
  EXPECT_TRUE(r.Exited(2)) << r.status << r.err;
  EXPECT_EQ(r.err.rfind("task exploded\n", 0), 0u) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^task exploded\n([^\n]+\n\t[^\n]+:[0-9]+\n)+$"))) << r.err;
  ASSERT_EQ(server.Requests().size(), 1u);  // flushed before the end
  Parsed p = ParseEnvelope(server.Requests()[0].body);
  const json& x = p.payload["exception"]["values"][0];
  EXPECT_EQ(x["value"], "task exploded");
  EXPECT_EQ(x["mechanism"]["handled"], false);
  EXPECT_FALSE(x["stacktrace"]["frames"].empty());
}

// Needs a symbolising stack backend in the core library (function names and
// source lines); with the plain one every frame reads "??".
TEST(FaultCapture, StackNamesTheFaultingFunction) {
  try {
    ThrowFault();
  } catch (const Fault& f) {
    EXPECT_NE(f.Stack().find("ThrowFault"), std::string::npos) << f.Stack();
    auto frames = ParseStackText(f.Stack());
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames.back().function.find("ThrowFault"), std::string::npos);  // faulting frame last
    EXPECT_NE(frames.back().filename.find("reporter_test.cpp"), std::string::npos);
  }
}

TEST(FaultCapture, StandardExceptionsToo) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  TestServer server;
  auto r = RunCaptured([&] {
    ASSERT_FALSE(Init({.dsn = server.DSN()}, std::chrono::seconds(5)));
    Enable();
    SetFaultHandler(CapturePanic);
    (void)RunGuarded([]() -> Error { throw std::out_of_range("index 7"); });
  });
  EXPECT_TRUE(r.Exited(2)) << r.err;
  EXPECT_EQ(r.err.rfind("index 7\n", 0), 0u) << r.err;
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(ParseEnvelope(server.Requests()[0].body).payload["exception"]["values"][0]["type"], "std::out_of_range");
}

TEST(FaultCapture, DisabledLetsTheFaultGoOnUnreported) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  TestServer server;
  auto r = RunCaptured([&] {
    ASSERT_FALSE(Init({.dsn = server.DSN()}, std::chrono::seconds(5)));
    FaultInTask();
  });
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT) << r.status << r.err;
  EXPECT_NE(r.err.find("task exploded"), std::string::npos) << r.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // anything in flight would land by now
  EXPECT_EQ(server.Requests().size(), 0u);

  // Without a fault the body's result passes through, enabled or not.
  Error e = RunGuarded([] { return Error::New("plain"); });
  EXPECT_EQ(e.Message(), "plain");
}

// Every id is 16 fresh bytes of the kernel's random source, not the output of
// a generator seeded once per process.
TEST(ReportIds, EachIdTakesSixteenFreshBytesFromTheKernel) {
  {
    std::lock_guard lk(known_random::mu);
    known_random::owner = pthread_self();
    known_random::next = 0;
    known_random::requests.clear();
  }
  known_random::active = true;
  const std::string first = NewEventID();
  const std::string second = NewEventID();
  known_random::active = false;
  EXPECT_EQ(first, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(second, "101112131415161718191a1b1c1d1e1f");
  std::lock_guard lk(known_random::mu);
  EXPECT_EQ(known_random::requests, (std::vector<size_t>{16, 16}));
}

}  // namespace
}  // namespace evr::reporter
