// Whole-system tests: the real daemon in the test's own network namespace,
// kernel NFLOG through nftables, raw packets from a TUN device, blocked-request
// datagrams on the real socket, and what leaves the daemon read back
// independently: the spool through fgw_spool.py, direct delivery through a
// python HTTPS server on the namespace's loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <regex>
#include <set>

#include "e2e/harness.h"
#include "e2e/system_harness.h"

namespace evr::e2e {
namespace {

using namespace std::chrono_literals;

const char kRules[] = R"(groups:
  ipv4: 7
  ipv6: 7
rules:
  ssh:
    id: 11
    severity: 2
    name: SSH scan
  dns:
    id: 12
    name: "DNS & <probe>"
  flood:
    id: 13
    name: Flood
  cstl-outgoing-blocked:
    id: 14
    name: Outgoing blocked
  reqwarden_black:
    id: 15
    name: Blocked web request
)";

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Unix seconds of a UTC calendar time.
int64_t Utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

// The packet-rule "stats" object with the given counters.
OJson PacketStats(int tcp, int udp, int other, int unknown, std::array<int, 9> flags, std::vector<int> ports) {
  OJson s;
  s["times"] = tcp + udp + other + unknown;
  s["iptables_tcp_pckts"] = tcp;
  s["iptables_udp_pckts"] = udp;
  s["iptables_other_proto_pckts"] = other;
  s["iptables_unknown_proto_pckts"] = unknown;
  s["iptables_tcp_flags"] = flags;
  s["iptables_ports"] = ports.empty() ? OJson(nullptr) : OJson(ports);
  s["cevr_first_seen"] = 0;
  return s;
}

OJson Incident(const std::string& ip, const char* method, const std::string& reason, int64_t ts, int rule, int uid,
               int gid, OJson stats) {
  OJson i;
  i["attackers_ip"] = ip;
  i["block_method"] = method;
  i["block_scope"] = "server";
  i["reason"] = reason;
  i["timestamp"] = ts;
  i["rule_id"] = rule;
  i["uid"] = uid;
  i["gid"] = gid;
  i["stats"] = std::move(stats);
  return i;
}

class System : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root (network namespaces, nftables, NFLOG)";
    std::string why = ns_.Setup();
    if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why.substr(6);
    ASSERT_EQ(why, "");
    notify_ = std::make_unique<NotifySocket>(sb_.Path("/notify.sock"));
    sb_.Rules(kRules);
  }
  // The daemon, in this thread's network namespace; prefix (for example
  // unshare or nsenter and their arguments) goes before the program.
  std::unique_ptr<Process> Start(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                 std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(EVENTRELAY_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    env["EVENTRELAY_ROOT"] = sb_.root();
    env["NOTIFY_SOCKET"] = notify_->path();
    env.try_emplace("EVENTRELAY_REQWARDEN_OWNER", "root");  // the tests run as root: the socket stays ours
    env.try_emplace("PPROF_ENABLE", "");
    // The log may hold earlier runs of the same sandbox: wait for this run's
    // listener line, not any.
    const std::string listening = "\tINFO\tnflog listening\n";
    const size_t before = Count(sb_.Log(), listening);
    auto p = std::make_unique<Process>(argv, env);
    EXPECT_EQ(notify_->Next(20s), "READY=1") << p->Stderr() << sb_.Log();
    EXPECT_TRUE(Eventually([&] { return Count(sb_.Log(), listening) > before; }, 10s)) << sb_.Log();
    return p;
  }
  // Waits until the log holds at least n copies of text.
  bool LogCount(const std::string& text, size_t n, std::chrono::milliseconds timeout) {
    return Eventually([&] { return Count(sb_.Log(), text) >= n; }, timeout);
  }
  void Stop(Process& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s), 0) << p.Stderr() << sb_.Log();
    EXPECT_EQ(notify_->Next(5s), "STOPPING=1");
  }
  std::string ReqSocket() const { return sb_.Path("/var/run/castellan-reqwarden-eventrelay.socket"); }
  std::vector<OJson> Spool() {
    std::string err;
    auto files = DecodeSpool(sb_.Path("/var/castellan/gw.dir"), &err);
    EXPECT_EQ(err, "");
    return files;
  }

  NetNs ns_;
  Sandbox sb_;
  std::unique_ptr<NotifySocket> notify_;
};

// A known mix of packets and blocked requests, submitted in one period, then
// 1001 sources of one rule in the next: the exact incident records in the spool.
TEST_F(System, PacketsAndRequestsBecomeExactIncidents) {
  const int64_t started = Now();
  auto d = Start({"-submit", "3s"});
  // Right after a submission the next one is a whole period away.
  ASSERT_TRUE(LogCount("no incidents to submit", 1, 15s)) << sb_.Log();
  const int64_t t0 = Now();
  using pkt::Make;
  const uint16_t SYN = 0x002, ACK = 0x010, PSH = 0x008, NS = 0x100, FIN = 0x001;
  const std::vector<Bytes> packets = {
      Make("192.0.2.7", IPPROTO_TCP, 22, SYN),       Make("192.0.2.7", IPPROTO_TCP, 22, SYN),
      Make("192.0.2.7", IPPROTO_TCP, 22, SYN),       Make("192.0.2.7", IPPROTO_TCP, 22, ACK | PSH),
      Make("198.51.100.20", IPPROTO_TCP, 23, 0),     Make("198.51.100.20", IPPROTO_TCP, 2222, NS | FIN),
      Make("2001:db8:0:5::1", IPPROTO_TCP, 22, SYN), Make("2001:db8:0:5::2", IPPROTO_TCP, 22, SYN),
      Make("203.0.113.9", IPPROTO_UDP, 53),          Make("203.0.113.9", IPPROTO_UDP, 53),
      Make("203.0.113.9", IPPROTO_ICMP),             Make("2001:db8:0:6::abcd", IPPROTO_UDP, 53),
  };
  for (const auto& p : packets) ASSERT_TRUE(ns_.Inject(p));
  ASSERT_TRUE(SendUdpAs(kOutUid, kOutGid, "10.77.0.2", 7777));
  ASSERT_TRUE(SendUdpAs(kOutUid, kOutGid, "10.77.0.3", 7778));
  for (const char* dg : {"<14>reqwarden[7]: evlog: 198.51.100.77|black|2026-01-02T03:04:05Z",
                         "evlog: 198.51.100.77|black|2026-01-02T04:05:06+01:00|extra",
                         "evlog: 2001:db8:9:9::1|black|2026-01-02T03:00:00.5Z",
                         "evlog: 198.51.100.78|white|2026-01-02T03:04:05Z",  // no rule watches "white"
                         "no marker in this one"}) {
    ASSERT_TRUE(SendDatagram(ReqSocket(), dg));
  }
  ASSERT_TRUE(LogCount("incidents sent", 1, 15s)) << sb_.Log();
  const int64_t t1 = Now();

  // Next period: 1001 sources of the flood rule, one packet each.
  const int64_t t2 = Now();
  for (int i = 0; i < 1001; ++i) {
    std::string src = "10.200." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    ASSERT_TRUE(ns_.Inject(Make(src, IPPROTO_UDP, 6000)));
    if (i % 50 == 49) std::this_thread::sleep_for(2ms);  // the rule's queue holds 1000 events
  }
  ASSERT_TRUE(LogCount("incidents sent", 2, 15s)) << sb_.Log();
  const int64_t t3 = Now();
  Stop(*d);

  std::string log = sb_.Log();
  EXPECT_NE(log.find("\t8 incidents sent\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\t51 incidents sent\n"), std::string::npos) << log;

  auto files = Spool();
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    EXPECT_EQ(f["src"], "castellan-eventrelay");
    EXPECT_EQ(f["dest"], "castellan_gw");
    EXPECT_GE(f["header"]["createdTime"].get<int64_t>(), t0 - 10);
    EXPECT_LE(f["header"]["createdTime"].get<int64_t>(), t3 + 1);
    // The daemon's gateway defaults: 500 records per file, kept 180 seconds.
    EXPECT_EQ(f["header"]["maxCount"], 500);
    EXPECT_EQ(f["header"]["outdateTime"].get<int64_t>() - f["header"]["createdTime"].get<int64_t>(), 180);
  }
  // The reason is written with HTML-safe escapes in the record itself.
  bool escaped = false;
  for (const auto& f : files)
    for (const auto& r : f["records"]) escaped |= r.get<std::string>().find(R"("DNS \u0026 \u003cprobe\u003e")") != std::string::npos;
  EXPECT_TRUE(escaped);

  auto recs = Records(files, "EVENTRELAY_LOG");
  ASSERT_GE(recs.size(), 2u);

  // First submission: one incident per key; times taken by the daemon are
  // checked for range and then set to 0 for the exact comparison.
  const std::array<int, 9> none{};
  std::map<std::string, OJson> want;
  auto add = [&](const OJson& i) { want[i["rule_id"].dump() + " " + i["attackers_ip"].get<std::string>()] = i; };
  add(Incident("192.0.2.7", "iptables", "SSH scan", 0, 11, 0, 0, PacketStats(4, 0, 0, 0, {0, 0, 0, 0, 1, 1, 0, 3, 0}, {22})));
  add(Incident("198.51.100.20", "iptables", "SSH scan", 0, 11, 0, 0, PacketStats(2, 0, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0, 1}, {23, 2222})));
  add(Incident("2001:db8:0:5::/64", "iptables", "SSH scan", 0, 11, 0, 0, PacketStats(2, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2, 0}, {22})));
  add(Incident("203.0.113.9", "iptables", "DNS & <probe>", 0, 12, 0, 0, PacketStats(0, 2, 1, 0, none, {53})));
  add(Incident("2001:db8:0:6::/64", "iptables", "DNS & <probe>", 0, 12, 0, 0, PacketStats(0, 1, 0, 0, none, {53})));
  add(Incident("127.0.0.1", "iptables", "Outgoing blocked", 0, 14, kOutUid, kOutGid, PacketStats(0, 2, 0, 0, none, {7777, 7778})));
  // Request records: first seen is the first request's own time, the
  // timestamp the last one's.
  OJson req2;
  req2["times"] = 2;
  req2["cevr_first_seen"] = Utc(2026, 1, 2, 3, 4, 5);
  add(Incident("198.51.100.77", "reqwarden", "Blocked web request", Utc(2026, 1, 2, 3, 5, 6), 15, 0, 0, req2));
  OJson req1;
  req1["times"] = 1;
  req1["cevr_first_seen"] = Utc(2026, 1, 2, 3, 0, 0);
  add(Incident("2001:db8:9:9::/64", "reqwarden", "Blocked web request", Utc(2026, 1, 2, 3, 0, 0), 15, 0, 0, req1));

  const OJson& first = recs[0];
  ASSERT_TRUE(first.is_array());
  std::map<std::string, OJson> got;
  for (OJson i : first) {
    if (i["block_method"] == "iptables") {
      EXPECT_GE(i["timestamp"].get<int64_t>(), t0 - 1) << i.dump();
      EXPECT_LE(i["timestamp"].get<int64_t>(), t1 + 1) << i.dump();
      EXPECT_GE(i["stats"]["cevr_first_seen"].get<int64_t>(), t0 - 1) << i.dump();
      EXPECT_LE(i["stats"]["cevr_first_seen"].get<int64_t>(), i["timestamp"].get<int64_t>()) << i.dump();
      i["timestamp"] = 0;
      i["stats"]["cevr_first_seen"] = 0;
    }
    got[i["rule_id"].dump() + " " + i["attackers_ip"].get<std::string>()] = i;
  }
  EXPECT_EQ(first.size(), got.size()) << "one incident per key";
  for (const auto& [k, v] : want) {
    ASSERT_TRUE(got.count(k)) << k << " missing in " << first.dump();
    // Key order matters: compare the serialised text.
    EXPECT_EQ(got[k].dump(), v.dump()) << k;
  }
  for (const auto& [k, v] : got) EXPECT_TRUE(want.count(k)) << "unexpected incident " << v.dump();

  // Second submission: the flood rule's share of 50 keys, then its aggregate
  // holding the one source that found the table full.
  const OJson& second = recs[1];
  ASSERT_EQ(second.size(), 51u) << second.dump();
  std::set<std::string> sources;
  for (size_t i = 0; i < 50; ++i) {
    const OJson& inc = second[i];
    EXPECT_EQ(inc["rule_id"], 13);
    EXPECT_EQ(inc["stats"]["times"], 1);
    EXPECT_EQ(inc["stats"]["iptables_ports"], OJson::array({6000}));
    sources.insert(inc["attackers_ip"].get<std::string>());
  }
  EXPECT_EQ(sources.size(), 50u);
  OJson agg = second[50];
  EXPECT_GE(agg["timestamp"].get<int64_t>(), t2);
  EXPECT_LE(agg["timestamp"].get<int64_t>(), t3 + 1);
  // The aggregate record dates from the processor's start.
  EXPECT_GE(agg["stats"]["cevr_first_seen"].get<int64_t>(), started - 1);
  EXPECT_LE(agg["stats"]["cevr_first_seen"].get<int64_t>(), t2);
  agg["timestamp"] = 0;
  agg["stats"]["cevr_first_seen"] = 0;
  EXPECT_EQ(agg.dump(), Incident("", "iptables", "Flood", 0, 13, 0, 0, PacketStats(0, 1, 0, 0, none, {6000})).dump());
}

// SIGTERM while packets and requests keep coming: a clean exit, and every
// incident list the daemon reported as sent is in the spool, in order.
TEST_F(System, ShutdownUnderLoadKeepsEverySentPayload) {
  auto d = Start({"-submit", "1s"});
  std::atomic<bool> run{true};
  std::atomic<int> sent{0};
  const std::string sock = ReqSocket();
  std::thread load([&] {
    for (int i = 0; run; ++i) {
      std::string src = "10.201." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
      if (ns_.Inject(pkt::Make(src, IPPROTO_TCP, 22, 0x002))) ++sent;
      SendDatagram(sock, "evlog: 198.18." + std::to_string(i % 200) + ".1|black|2026-01-02T03:04:05Z");
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(LogCount("incidents sent", 3, 20s)) << sb_.Log();
  d->Signal(SIGTERM);
  int status = d->Wait(30s);
  run = false;
  load.join();
  EXPECT_EQ(status, 0) << d->Stderr() << sb_.Log();
  EXPECT_EQ(notify_->Next(5s), "STOPPING=1");
  EXPECT_GT(sent.load(), 1000);

  std::vector<size_t> logged;
  std::string log = sb_.Log();
  std::regex re(R"(\t(\d+) incidents sent\n)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    logged.push_back(std::stoul((*it)[1]));
  std::vector<size_t> spooled;
  for (const auto& r : Records(Spool(), "EVENTRELAY_LOG")) spooled.push_back(r.size());
  EXPECT_GE(logged.size(), 3u);
  EXPECT_EQ(spooled, logged);
  EXPECT_NE(log.find("\tINFO\texited\n"), std::string::npos);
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

// A stop without a service manager, before any periodic submission: what was
// counted goes out in one last submission. More sources than one budget of
// 50, packets sent right up to SIGTERM (the last of them still held in the
// kernel's batch), blocked requests still in the socket: the spool's counts
// equal the kernel's counters and the requests sent, exactly.
TEST_F(System, PlainStopSpoolsEverythingCounted) {
  // Counted rules of their own, logging under the daemon's rule names.
  const std::string g = std::to_string(kGroup);
  for (const std::string& rule :
       {"add rule inet evr_e2e in iifname \"evr0\" udp dport 6100 counter log prefix \"flood\" group " + g,
        "add rule inet evr_e2e in iifname \"evr0\" tcp dport 2200 counter log prefix \"ssh\" group " + g,
        "add rule inet evr_e2e out meta skuid 4244 counter log prefix \"cstl-outgoing-blocked\" group " + g}) {
    std::string out;
    ASSERT_EQ(Sh("nft '" + rule + "'", &out), 0) << rule << ": " << out;
  }
  ::unsetenv("NOTIFY_SOCKET");
  const std::string started = "\tINFO\tstarted\n", listening = "\tINFO\tnflog listening\n";
  Process d({EVENTRELAY_BIN, "-submit", "1h"},
            {{"EVENTRELAY_ROOT", sb_.root()}, {"EVENTRELAY_REQWARDEN_OWNER", "root"}, {"PPROF_ENABLE", ""}});
  ASSERT_TRUE(Eventually([&] { return Count(sb_.Log(), started) == 1 && Count(sb_.Log(), listening) == 1; }, 20s))
      << d.Stderr() << sb_.Log();

  // 240 packets from 120 sources: 80 sources with 2 UDP packets each, 40
  // with 2 TCP SYNs each; 6 outgoing packets of one owner.
  int udp = 0, tcp = 0, out = 0, requests = 0, attempted = 0;
  for (int i = 0; i < 120; ++i) {
    const std::string src = "10.202." + std::to_string(i / 100) + "." + std::to_string(i % 100 + 1);
    for (int k = 0; k < 2; ++k) {
      if (i < 80) {
        ASSERT_TRUE(ns_.Inject(pkt::Make(src, IPPROTO_UDP, 6100)));
        ++udp;
      } else {
        ASSERT_TRUE(ns_.Inject(pkt::Make(src, IPPROTO_TCP, 2200, 0x002)));
        ++tcp;
      }
    }
  }
  for (int i = 0; i < 6; ++i) out += SendUdpAs(4244, kOutGid, "10.77.0.9", static_cast<uint16_t>(7100 + i)) ? 1 : 0;
  // Blocked requests of 20 sources, 1 to 3 each.
  for (int i = 0; i < 20; ++i)
    for (int k = 0; k <= i % 3; ++k, ++attempted)
      requests += SendDatagram(ReqSocket(), "evlog: 198.18.5." + std::to_string(i) + "|black|2026-01-02T03:04:05Z")
                      ? 1 : 0;
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(30s), 0) << d.Stderr() << sb_.Log();

  const long flood = RuleCounter("flood"), ssh = RuleCounter("ssh"), outgoing = RuleCounter("cstl-outgoing-blocked");
  EXPECT_EQ(flood, udp);
  EXPECT_EQ(ssh, tcp);
  EXPECT_EQ(outgoing, out);
  EXPECT_EQ(out, 6);
  EXPECT_EQ(requests, attempted);

  std::map<int64_t, long> spooled;  // rule id -> events
  std::map<int64_t, int> keyed;     // rule id -> key incidents
  size_t incidents = 0;
  for (const OJson& list : Records(Spool(), "EVENTRELAY_LOG")) {
    for (const OJson& i : list) {
      ++incidents;
      const int64_t rule = i["rule_id"];
      spooled[rule] += i["stats"]["times"].get<long>();
      const bool aggregate = rule == 14 ? i["uid"] == 0 : i["attackers_ip"] == "";
      if (!aggregate) ++keyed[rule];
    }
  }
  EXPECT_EQ(spooled, (std::map<int64_t, long>{{11, ssh}, {13, flood}, {14, outgoing}, {15, requests}}));
  int keys = 0;
  for (const auto& [rule, n] : keyed) keys += n;
  EXPECT_EQ(keys, 50) << "one budget of key incidents, the rest in the aggregates";

  // One submission, logged as a periodic one, before "exited".
  const std::string log = sb_.Log();
  EXPECT_EQ(Count(log, "\tINFO\tchecking if there are incidents to submit...\n"), 1u) << log;
  const size_t sent = log.find("\tINFO\t" + std::to_string(incidents) + " incidents sent\n");
  EXPECT_NE(sent, std::string::npos) << log;
  EXPECT_LT(sent, log.find("\tINFO\texited\n")) << log;
  EXPECT_LT(log.find("\tINFO\tnflog listening stopped\n"), sent) << log;
}

// No spool directory: incidents go straight to the correlation service, here
// a python HTTPS server on the namespace's loopback with its own CA.
TEST_F(System, DirectDeliveryPostsTheEnvelope) {
  if (Sh("command -v openssl") != 0) GTEST_SKIP() << "openssl missing";
  std::filesystem::remove_all(sb_.Path("/var/castellan/gw.dir"));
  const std::string dir = sb_.Path("/https");
  std::filesystem::create_directories(dir);
  for (const char* name : {"good", "other"}) {
    std::string out;
    ASSERT_EQ(Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                 " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name + ".pem", &out), 0) << out;
  }
  std::string version;
  if (Sh("dpkg-query --showformat='${Version}' --show castellan-firewall", &version) != 0) version = "unknown";

  struct Case {
    const char* ca;     // the CA file the daemon trusts
    bool delivered;     // whether the server sees the request
  } cases[] = {{"good", true}, {"other", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca);
    const std::string posts = dir + "/posts-" + c.ca;
    Process server({"/usr/bin/python3", EVR_E2E_DIR "/https_sink.py", dir + "/good.pem", dir + "/good.key", posts},
                   {});
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(posts + ".port"); }, 10s)) << server.Stderr();
    std::string port = ReadFile(posts + ".port");
    auto d = Start({"-submit", "1s"}, {{"EVR_CORRELATION_URL", "https://127.0.0.1:" + port},
                                       {"EVR_CA_FILE", dir + "/" + c.ca + ".pem"}});
    ASSERT_TRUE(ns_.Inject(pkt::Make("192.0.2.99", IPPROTO_TCP, 22, 0x002)));
    if (c.delivered) {
      ASSERT_TRUE(Eventually([&] { return !ReadFile(posts).empty(); }, 15s)) << sb_.Log();
    } else {
      ASSERT_TRUE(LogCount("error sending incident list: ", 1, 15s)) << sb_.Log();
    }
    Stop(*d);
    std::string log = sb_.Log();
    EXPECT_NE(log.find("using direct correlation api"), std::string::npos) << log;
    EXPECT_NE(log.find("gw.dir not found"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(sb_.Path("/var/castellan/gw.dir")));
    if (!c.delivered) {
      EXPECT_EQ(ReadFile(posts), "") << "a server the daemon cannot verify got the payload";
      continue;
    }
    std::string first = ReadFile(posts);
    first = first.substr(0, first.find('\n'));
    OJson post = OJson::parse(first);
    EXPECT_EQ(post["path"], "/api/send-message");
    EXPECT_EQ(post["content_type"], "application/json");
    std::string body = post["body"];
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n');
    OJson env = OJson::parse(body);
    std::vector<std::string> keys;
    for (auto it = env.begin(); it != env.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"rpm_ver", "method", "payload", "ver"}));
    EXPECT_EQ(env["rpm_ver"], version);
    EXPECT_EQ(env["method"], "EVENTRELAY_LOG");
    EXPECT_EQ(env["ver"], "0.8");
    ASSERT_EQ(env["payload"].size(), 1u) << body;
    EXPECT_EQ(env["payload"][0]["attackers_ip"], "192.0.2.99");
    EXPECT_EQ(env["payload"][0]["reason"], "SSH scan");
    EXPECT_EQ(env["payload"][0]["stats"]["iptables_ports"], OJson::array({22}));
    server.Signal(SIGTERM);
  }
}

}  // namespace
}  // namespace evr::e2e
