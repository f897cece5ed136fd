// Whole-program tests of the fleet delivery path: the real daemon in the
// test's own network namespace (kernel NFLOG through nftables rules with a
// counter beside each log, blocked-request datagrams on the real socket)
// delivering into real nats-server processes on the namespace's loopback,
// one server or a cluster of three; the stream read back through the C client.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <functional>
#include <regex>
#include <set>

#include "e2e/harness.h"
#include "e2e/system_harness.h"
#include "fleet/outbox.h"
#include "fleet/reader.h"
#include "fleet/settings.h"
#include "fleet/test_util.h"
#include "reporter/test_server.h"

namespace evr::e2e {
namespace {

using namespace std::chrono_literals;
using fleet::testing::NatsCluster;
using fleet::testing::NatsServer;

const char kRules[] = R"(groups:
  ipv4: 7
  ipv6: 7
rules:
  ssh:
    id: 11
    name: SSH scan
  flood:
    id: 13
    name: Flood
  reqwarden_black:
    id: 15
    name: Blocked web request
)";

std::string HostToken() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return fleet::HostToken(name);
}

// The packet count of the nftables rule that logs with the given prefix and
// keeps a counter beside its log; -1 when there is no such rule.
long RuleCounter(const std::string& prefix) {
  std::string out;
  if (Sh("nft list table inet evr_e2e", &out) != 0) return -1;
  std::smatch m;
  std::regex re("counter packets (\\d+) bytes \\d+ log prefix \"" + prefix + "\"");
  return std::regex_search(out, m, re) ? std::stol(m[1]) : -1;
}

// What the test's network namespace looks like, for a failure message: the
// TUN device's counters, the connection tracking count, the CPUs' backlog
// drops and the ruleset with its counters.
std::string KernelState() {
  std::string out;
  (void)Sh("ip -s link show evr0; echo conntrack $(cat /proc/sys/net/netfilter/nf_conntrack_count 2>/dev/null); "
           "cat /proc/net/softnet_stat; nft list ruleset",
           &out);
  return out;
}

class NatsSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root (network namespaces, nftables, NFLOG)";
    if (access(fleet::testing::kServerBin, X_OK) != 0) GTEST_SKIP() << "nats-server is not installed";
    std::string why = ns_.Setup();
    if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why.substr(6);
    ASSERT_EQ(why, "");
    sb_.Rules(kRules);
    // Counted rules of their own, logging under the daemon's rule names.
    const std::string g = std::to_string(kGroup);
    for (const std::string& rule :
         {"add rule inet evr_e2e in iifname \"evr0\" udp dport 6100 counter log prefix \"flood\" group " + g,
          "add rule inet evr_e2e in iifname \"evr0\" tcp dport 2200 counter log prefix \"ssh\" group " + g}) {
      std::string out;
      ASSERT_EQ(Sh("nft '" + rule + "'", &out), 0) << rule << ": " << out;
    }
  }
  // The daemon delivering to urls, in this thread's network namespace.
  std::unique_ptr<Process> Start(const std::string& urls, std::map<std::string, std::string> env = {}) {
    env["EVENTRELAY_ROOT"] = sb_.root();
    env["EVENTRELAY_NATS_URL"] = urls;
    env.try_emplace("EVENTRELAY_REQWARDEN_OWNER", "root");
    env.try_emplace("PPROF_ENABLE", "");
    env.try_emplace("EVENTRELAY_NATS_SPREAD", "0");  // at once, not at the host's phase of the minute
    const std::string listening = "\tINFO\tnflog listening\n";
    const size_t before = Count(sb_.Log(), listening);
    auto p = std::make_unique<Process>(std::vector<std::string>{EVENTRELAY_BIN, "-submit", "1s"}, env);
    EXPECT_TRUE(Eventually([&] { return Count(sb_.Log(), listening) > before; }, 20s)) << p->Stderr() << sb_.Log();
    return p;
  }
  void Stop(Process& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s), 0) << p.Stderr() << sb_.Log();
  }
  std::string ReqSocket() const { return sb_.Path("/var/run/castellan-reqwarden-eventrelay.socket"); }
  // Payload files in the outbox (its lock file is not one).
  size_t OutboxSize() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(sb_.Path("/var/spool/eventrelay/nats-outbox"), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      n += it->path().extension() == fleet::kOutboxSuffix;
    }
    return n;
  }
  std::vector<fleet::StoredMsg> Stream(const std::string& urls) {
    fleet::ReadOptions o;
    for (size_t start = 0; start <= urls.size();) {
      size_t comma = urls.find(',', start);
      if (comma == std::string::npos) comma = urls.size();
      o.servers.push_back(urls.substr(start, comma - start));
      start = comma + 1;
    }
    o.stream = "EVENTRELAY";
    auto r = fleet::ReadStream(o);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : std::vector<fleet::StoredMsg>{};
  }
  // Events per rule id over every incident in the stream; also checks that no
  // message is in it twice (by ID and by body) and that each is well formed.
  std::map<int64_t, long> Counted(const std::vector<fleet::StoredMsg>& msgs) {
    std::map<int64_t, long> per_rule;
    std::set<std::string> ids, bodies;
    const std::string subject = "eventrelay.eventrelay_log." + HostToken();
    for (const auto& m : msgs) {
      EXPECT_TRUE(ids.insert(m.msg_id).second) << "message ID twice: " << m.msg_id;
      EXPECT_TRUE(bodies.insert(m.body).second) << "body twice: " << m.body;
      if (m.method != "EVENTRELAY_LOG") continue;
      EXPECT_EQ(m.subject, subject);
      EXPECT_EQ(m.body.back(), '\n');
      OJson env = OJson::parse(m.body);
      std::vector<std::string> keys;
      for (auto it = env.begin(); it != env.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"rpm_ver", "method", "payload", "ver"}));
      EXPECT_EQ(env["ver"], "0.8");
      for (const OJson& i : env["payload"]) per_rule[i["rule_id"].get<int64_t>()] += i["stats"]["times"].get<long>();
    }
    return per_rule;
  }
  // A paced batch: n packets, alternating the two counted rules, from sources
  // of the given block (sources_ of them at most, reused in turn); the
  // injection times are kept.
  void Inject(int block, int n) {
    for (int i = 0; i < n; ++i) {
      const int k = i % sources_;
      const std::string src = "10." + std::to_string(100 + block % 100) + "." + std::to_string(k / 200) + "." +
                              std::to_string(k % 200 + 1);
      ASSERT_TRUE(ns_.Inject(i % 2 ? pkt::Make(src, IPPROTO_UDP, 6100) : pkt::Make(src, IPPROTO_TCP, 2200, 0x002)));
      injected_.push_back(std::chrono::system_clock::now());
      std::this_thread::sleep_for(pace_);
    }
  }
  // Packets injected after a and before b.
  long InjectedBetween(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) const {
    long n = 0;
    for (auto x : injected_) n += x > a && x < b;
    return n;
  }
  // The time of the log's last submission line ("<n> incidents sent" or "no
  // incidents to submit"); the epoch when there is none.
  std::chrono::system_clock::time_point LastSubmission() const {
    const std::string log = sb_.Log();
    std::chrono::system_clock::time_point last{};
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" incidents sent") == std::string::npos && line.find("no incidents to submit") == std::string::npos) {
        continue;
      }
      std::tm tm{};
      int ms = 0;
      if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                      &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        continue;
      }
      tm.tm_year -= 1900;
      tm.tm_mon -= 1;
      last = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
    }
    return last;
  }

  NetNs ns_;
  Sandbox sb_;
  std::vector<std::chrono::system_clock::time_point> injected_;
  std::chrono::milliseconds pace_{2};
  int sources_ = 1 << 20;
};

// One server: every packet and every blocked request of the run is in the
// stream once, in envelopes on the subjects of the settings.
TEST_F(NatsSystem, OneServerHoldsEveryPayloadOnce) {
  NatsServer srv(sb_.Path("/nats"), "s1");
  ASSERT_TRUE(srv.Start()) << srv.Log();
  auto d = Start(srv.URL());
  Inject(1, 300);
  int requests = 0;
  for (int i = 0; i < 20; ++i) {
    requests += SendDatagram(ReqSocket(), "evlog: 198.18.5." + std::to_string(i) + "|black|2026-01-02T03:04:05Z");
  }
  std::this_thread::sleep_for(1500ms);  // spread over more than one period
  Inject(2, 100);
  Stop(*d);
  EXPECT_EQ(OutboxSize(), 0u) << sb_.Log();
  auto msgs = Stream(srv.URL());
  EXPECT_EQ(Counted(msgs), (std::map<int64_t, long>{{11, RuleCounter("ssh")}, {13, RuleCounter("flood")}, {15, requests}}));
  EXPECT_EQ(RuleCounter("ssh") + RuleCounter("flood"), 400);
  EXPECT_EQ(requests, 20);
  const std::string log = sb_.Log();
  EXPECT_NE(log.find("using nats jetstream delivery: servers " + srv.URL()), std::string::npos) << log;
  EXPECT_EQ(Count(log, "\tERROR\tnats"), 0u) << log;
  // The documented reader prints the same messages.
  std::string out;
  ASSERT_EQ(Sh(std::string(FLEETCAT_BIN) + " -server " + srv.URL() + " -subject 'eventrelay.eventrelay_log.>'", &out), 0)
      << out;
  size_t incidents = 0;
  for (const auto& m : msgs) incidents += m.method == "EVENTRELAY_LOG";
  EXPECT_EQ(Count(out, "\teventrelay.eventrelay_log." + HostToken() + "\t"), incidents) << out;
}

// A cluster of three with a stream of three replicas, a paced flood, and
// around it: one server killed and brought back, then another; the daemon
// stopped and started again, then killed and started again. The stream's
// counts per rule equal the kernel's counters, less at most what the killed
// daemon had counted since its last submission; nothing is in it twice.
TEST_F(NatsSystem, ClusterThroughServerAndDaemonKills) {
  NatsCluster cluster(sb_.Path("/nats"), 3);
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(fleet::testing::WaitFor([&] { return fleet::testing::JetStreamReady(cluster.URLs()); }, 60s));
  const std::map<std::string, std::string> env = {{"EVENTRELAY_NATS_REPLICAS", "3"}};
  auto d = Start(cluster.URLs(), env);
  // Phases of about 2.5 submission periods each; 40 sources a phase, so that
  // every period's counts fit one submission's budget of keys and a killed
  // daemon loses only what it counted since its last submission.
  pace_ = 8ms;
  sources_ = 40;
  int block = 0;
  Inject(++block, 300);
  ASSERT_TRUE(Eventually([&] { return Count(sb_.Log(), "created nats stream") == 1; }, 20s)) << sb_.Log();
  cluster[0].Kill();
  Inject(++block, 300);
  ASSERT_TRUE(cluster[0].Start());
  Inject(++block, 300);
  cluster[1].Kill();
  Inject(++block, 300);
  ASSERT_TRUE(cluster[1].Start());
  Inject(++block, 300);
  Stop(*d);
  d = Start(cluster.URLs(), env);
  Inject(++block, 300);
  const auto killed = std::chrono::system_clock::now();
  d->Signal(SIGKILL);
  ASSERT_EQ(d->Wait(10s), 128 + SIGKILL);
  // The killed daemon's last submission; what it counted after that is lost
  // with it (less than a period), and so is what the kernel still held for it
  // (the NFLOG batch it had not yet read: a fraction of a second).
  const auto last_submission = LastSubmission();
  Inject(++block, 100);  // counted by the kernel, seen by nobody: the socket is gone
  const long unseen = 100;
  d = Start(cluster.URLs(), env);
  Inject(++block, 300);
  Stop(*d);
  EXPECT_EQ(OutboxSize(), 0u) << sb_.Log();

  const auto per_rule = Counted(Stream(cluster.URLs()));
  const long ssh = RuleCounter("ssh"), flood = RuleCounter("flood");
  ASSERT_EQ(ssh + flood, 2200);
  const long in_stream = (per_rule.count(11) ? per_rule.at(11) : 0) + (per_rule.count(13) ? per_rule.at(13) : 0);
  const long lost = ssh + flood - unseen - in_stream;
  EXPECT_GE(lost, 0) << "more in the stream than the kernel counted";
  EXPECT_LE(lost, InjectedBetween(last_submission - 500ms, killed)) << sb_.Log();
  EXPECT_LE(per_rule.count(11) ? per_rule.at(11) : 0, ssh);
  EXPECT_LE(per_rule.count(13) ? per_rule.at(13) : 0, flood);
}

// Every server away for several periods: the outbox holds the payloads; the
// servers back, every one arrives, in the order sent, once.
TEST_F(NatsSystem, OutageDeliversEverythingInOrderOnce) {
  NatsServer srv(sb_.Path("/nats"), "s1");
  ASSERT_TRUE(srv.Start()) << srv.Log();
  auto d = Start(srv.URL());
  Inject(1, 20);
  ASSERT_TRUE(Eventually([&] { return OutboxSize() == 0 && RuleCounter("ssh") + RuleCounter("flood") == 20 &&
                                       sb_.Log().find("created nats stream") != std::string::npos; }, 20s))
      << sb_.Log();
  srv.Kill();
  // One source block per period, so that the order can be read back.
  for (int period = 2; period <= 5; ++period) {
    const size_t before = OutboxSize();
    const long logged = RuleCounter("ssh") + RuleCounter("flood");
    Inject(period, 20);
    // Under load a block written to the TUN device has now and then not
    // reached the kernel's input hook at all (its counters stayed put): such
    // a block is written once more. What is compared later is what the
    // kernel logged.
    if (!Eventually([&] { return RuleCounter("ssh") + RuleCounter("flood") >= logged + 20; }, 3s)) Inject(period, 20);
    ASSERT_TRUE(Eventually([&] { return OutboxSize() > before; }, 20s))
        << "the kernel counted " << RuleCounter("ssh") + RuleCounter("flood") << " packets; TUN " << ns_.TunTarget()
        << "\n" << KernelState() << sb_.Log();
  }
  EXPECT_NE(sb_.Log().find("nats delivery to " + srv.URL() + " failed ("), std::string::npos) << sb_.Log();
  ASSERT_TRUE(srv.Start()) << srv.Log();
  ASSERT_TRUE(Eventually([&] { return OutboxSize() == 0; }, 30s)) << sb_.Log();
  Stop(*d);
  auto msgs = Stream(srv.URL());
  EXPECT_EQ(Counted(msgs), (std::map<int64_t, long>{{11, RuleCounter("ssh")}, {13, RuleCounter("flood")}}));
  // The source blocks appear in the order they were sent.
  std::vector<int> blocks;
  for (const auto& m : msgs) {
    if (m.method != "EVENTRELAY_LOG") continue;
    const OJson env = OJson::parse(m.body);
    for (const OJson& i : env["payload"]) {
      const std::string ip = i["attackers_ip"];
      if (ip.empty()) continue;
      const int b = std::stoi(ip.substr(3, 3)) - 100;
      if (blocks.empty() || blocks.back() != b) blocks.push_back(b);
    }
  }
  EXPECT_EQ(blocks, (std::vector<int>{1, 2, 3, 4, 5}));
}

// The value of one sample line of a metrics page; -1 when it is missing.
double Sample(const std::string& page, const std::string& series) {
  size_t at = page.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + series.size() + 2));
}

// Bad settings and bad servers, with the whole daemon: one error line naming
// the server and the cause, its count on the metrics page, the payloads kept
// in the outbox, and the packets still counted, period after period.
TEST_F(NatsSystem, FailuresLeaveTheDaemonCounting) {
  struct Case {
    const char* name;
    std::string extra;  // server configuration
    bool jetstream;
    bool start;
    std::function<std::string(NatsServer&)> url;
    const char* cause;
    const char* text;
    int connected;  // the connection state on the page
  } cases[] = {
      {"unparsable URL", "", true, false, [](NatsServer&) { return std::string("nats:/127.0.0.1"); }, "url",
       "unparsable URL", 0},
      {"refused connection", "", true, false, [](NatsServer& s) { return s.URL(); }, "refused", "connection refused", 0},
      {"authentication refused", "authorization { user: evr, password: right }", true, true,
       [](NatsServer& s) { return "nats://evr:wrong@127.0.0.1:" + std::to_string(s.Port()); }, "auth",
       "authentication refused", 0},
      {"JetStream not enabled", "", false, true, [](NatsServer& s) { return s.URL(); }, "stream",
       "JetStream is not available", 1},
  };
  int block = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NatsServer srv(sb_.Path(std::string("/nats-") + std::to_string(block)), "s1", c.extra);
    srv.SetJetStream(c.jetstream);
    if (c.start) {
      ASSERT_TRUE(srv.Start()) << srv.Log();
    }
    const std::string textfile = sb_.Path("/textfile-" + std::to_string(block));
    std::filesystem::create_directories(textfile);
    const long before = RuleCounter("ssh") + RuleCounter("flood");
    const size_t outbox = OutboxSize();
    const std::string url = c.url(srv);
    auto d = Start(url, {{"EVENTRELAY_METRICS_TEXTFILE_DIR", textfile}});
    // Three periods of packets, the outbox growing by a payload each.
    for (int period = 0; period < 3; ++period) {
      const size_t held = OutboxSize();
      Inject(++block, 20);
      ASSERT_TRUE(Eventually([&] { return OutboxSize() > held; }, 20s)) << sb_.Log();
    }
    const std::string page = ReadFile(textfile + "/eventrelay.prom");
    Stop(*d);
    const std::string log = sb_.Log();
    const std::string shown = std::string(c.cause) == "auth" ? "nats://xxxxx@127.0.0.1:" + std::to_string(srv.Port()) : url;
    EXPECT_EQ(Count(log, "\tERROR\tnats delivery to " + shown + " failed (" + c.cause + "): "), 1u) << log;
    EXPECT_EQ(Count(log, c.text), 1u) << log;
    EXPECT_EQ(log.find("wrong"), std::string::npos) << "a password in the log";
    EXPECT_GT(Sample(page, std::string("eventrelay_nats_failures_total{cause=\"") + c.cause + "\"}"), 0) << page;
    EXPECT_EQ(Sample(page, "eventrelay_nats_connected"), c.connected) << page;
    EXPECT_GE(Sample(page, "eventrelay_nats_outbox_payloads"), 2) << page;
    // Every packet counted, and every one of them kept in the outbox.
    const long counted = RuleCounter("ssh") + RuleCounter("flood") - before;
    EXPECT_EQ(counted, 60);
    EXPECT_GE(OutboxSize(), outbox + 3);
    std::filesystem::remove_all(sb_.Path("/var/spool/eventrelay/nats-outbox"));
    ++block;
  }
}

// Secrets in URLs, through every way the daemon shows a URL: a token in the
// NATS URL and a password in the correlation service's URL appear in no log
// line, no error report, no metrics page and nothing on stderr; the masked
// URLs do appear, so the lines are there.
TEST_F(NatsSystem, SecretsInURLsAreNeverShown) {
  WriteFile(sb_.Path("/etc/sysconfig/castellan/castellan-merged.config"), "ERROR_REPORTING:\n  enable: true\n");
  reporter::testing::TestServer sentry;
  const int nobody = fleet::testing::FreePort();
  const std::string port = std::to_string(nobody);
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    const char* secret;
    std::string shown;
  } cases[] = {
      {"token in the NATS URL", {{"EVENTRELAY_NATS_URL", "nats://T0kenS3cret@127.0.0.1:" + port}}, "T0kenS3cret",
       "nats delivery to nats://xxxxx@127.0.0.1:" + port + " failed (refused)"},
      {"user and password in the NATS URL, TLS", {{"EVENTRELAY_NATS_URL", "tls://alice:PwS3cret@127.0.0.1:" + port}},
       "PwS3cret", "nats delivery to tls://xxxxx@127.0.0.1:" + port + " failed (refused)"},
      {"password in the correlation URL", {{"EVR_CORRELATION_URL", "https://bob:C0rrS3cret@127.0.0.1:" + port}},
       "C0rrS3cret", "Post \"https://xxxxx@127.0.0.1:" + port + "/api/send-message\""},
  };
  int block = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    env["EVR_SENTRY_DSN"] = sentry.DSN();
    const std::string textfile = sb_.Path("/textfile-" + std::to_string(block));
    std::filesystem::create_directories(textfile);
    env["EVENTRELAY_METRICS_TEXTFILE_DIR"] = textfile;
    env["EVENTRELAY_ROOT"] = sb_.root();
    env.try_emplace("EVENTRELAY_REQWARDEN_OWNER", "root");
    env.try_emplace("EVENTRELAY_NATS_SPREAD", "0");
    env.try_emplace("PPROF_ENABLE", "");
    const bool direct = !c.env.count("EVENTRELAY_NATS_URL");
    if (direct) std::filesystem::remove_all(sb_.Path("/var/castellan/gw.dir"));
    const size_t reports = sentry.Requests().size();
    const size_t listening = Count(sb_.Log(), "\tINFO\tnflog listening\n");
    const size_t shown = Count(sb_.Log(), c.shown);
    Process d({EVENTRELAY_BIN, "-submit", "1s"}, env);
    ASSERT_TRUE(Eventually([&] { return Count(sb_.Log(), "\tINFO\tnflog listening\n") > listening; }, 20s))
        << d.Stderr();
    Inject(++block, 20);
    ASSERT_TRUE(Eventually([&] { return Count(sb_.Log(), c.shown) > shown; }, 30s)) << sb_.Log();
    ASSERT_TRUE(Eventually([&] { return sentry.Requests().size() > reports; }, 20s)) << "no error report reached the service";
    Stop(d);
    std::string everything = sb_.Log() + d.Stderr();
    for (const auto& e : std::filesystem::directory_iterator(textfile)) everything += ReadFile(e.path());
    const auto requests = sentry.Requests();
    for (size_t i = reports; i < requests.size(); ++i) {
      const auto& r = requests[i];
      everything += r.target + r.body;
      for (const auto& [k, v] : r.headers) everything += k + v;
    }
    EXPECT_EQ(everything.find(c.secret), std::string::npos) << everything;
    std::filesystem::remove_all(sb_.Path("/var/spool/eventrelay/nats-outbox"));
    std::filesystem::create_directories(sb_.Path("/var/castellan/gw.dir"));
  }
}

// Two daemons on one outbox: the second is refused at start with a clear
// error and leaves the first one's payloads alone; all of them arrive.
TEST_F(NatsSystem, SecondDaemonOnOneOutboxIsRefused) {
  NatsServer srv(sb_.Path("/nats"), "s1");
  auto first = Start(srv.URL());
  Inject(1, 40);
  ASSERT_TRUE(Eventually([&] { return OutboxSize() >= 2; }, 20s)) << sb_.Log();
  Process second({EVENTRELAY_BIN, "-submit", "1s"},
                 {{"EVENTRELAY_ROOT", sb_.root()}, {"EVENTRELAY_NATS_URL", srv.URL()}, {"PPROF_ENABLE", ""},
                  {"EVENTRELAY_REQWARDEN_OWNER", "root"}});
  EXPECT_EQ(second.Wait(30s), 1) << second.Stderr();
  const std::string log = sb_.Log() + second.Stderr();
  std::string pid = ReadFile(sb_.Path("/var/spool/eventrelay/nats-outbox/.lock"));
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  EXPECT_NE(log.find("failed to start correlation API: the outbox " + sb_.Path("/var/spool/eventrelay/nats-outbox") +
                     " is in use by another process (pid " + pid + ")"),
            std::string::npos)
      << log;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  ASSERT_TRUE(Eventually([&] { return OutboxSize() == 0; }, 30s)) << sb_.Log();
  Stop(*first);
  EXPECT_EQ(Counted(Stream(srv.URL())), (std::map<int64_t, long>{{11, RuleCounter("ssh")}, {13, RuleCounter("flood")}}));
}

// Without the NATS client library (hidden in a mount namespace of its own)
// the daemon runs, keeps its payloads and names the cause.
TEST_F(NatsSystem, MissingClientLibraryIsItsOwnCause) {
  std::string lib;
  if (Sh("readlink -f /lib/x86_64-linux-gnu/libnats.so.3.4", &lib) != 0 || lib.empty()) GTEST_SKIP() << "no libnats";
  while (!lib.empty() && lib.back() == '\n') lib.pop_back();
  const std::string textfile = sb_.Path("/textfile");
  std::filesystem::create_directories(textfile);
  Process d({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind /dev/null " + lib + " && exec \"$0\" -submit 1s",
             EVENTRELAY_BIN},
            {{"EVENTRELAY_ROOT", sb_.root()}, {"EVENTRELAY_NATS_URL", "nats://127.0.0.1:4222"}, {"PPROF_ENABLE", ""},
             {"EVENTRELAY_REQWARDEN_OWNER", "root"}, {"EVENTRELAY_NATS_SPREAD", "0"},
             {"EVENTRELAY_METRICS_TEXTFILE_DIR", textfile}});
  ASSERT_TRUE(Eventually([&] { return sb_.Log().find("nflog listening") != std::string::npos; }, 20s)) << d.Stderr();
  Inject(1, 20);
  ASSERT_TRUE(Eventually([&] { return sb_.Log().find("failed (library): the NATS client library is not usable "
                                                      "(Debian package libnats3.4)") != std::string::npos; },
                         30s))
      << sb_.Log();
  // The page is written once a period.
  EXPECT_TRUE(Eventually([&] {
    return Sample(ReadFile(textfile + "/eventrelay.prom"), "eventrelay_nats_failures_total{cause=\"library\"}") > 0;
  }, 20s)) << ReadFile(textfile + "/eventrelay.prom");
  Stop(d);
  EXPECT_GE(OutboxSize(), 1u);  // kept for a start with the library
}

}  // namespace
}  // namespace evr::e2e
