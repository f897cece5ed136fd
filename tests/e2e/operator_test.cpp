// Whole-program tests with the tools an operator runs beside the daemon: a
// Prometheus server and a node exporter collecting its metrics while packets
// flow through nftables and NFLOG, logrotate rotating its log under it, and
// man reading the manual pages, each compared with what the programs do.
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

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
    name: SSH scan
  dns:
    id: 12
    name: DNS probe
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

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool Installed(const char* program) { return ::access(program, X_OK) == 0; }

// One sample of a Prometheus instant query: its labels and value.
struct Sample {
  std::map<std::string, std::string> labels;
  double value = 0;
};

// --- Metrics: the daemon, a node exporter and a Prometheus server, all in
// this thread's network namespace. ---

constexpr int kMetricsPort = 9466;
constexpr int kNodeExporterPort = 9100;
constexpr int kPrometheusPort = 9090;

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root (network namespaces, nftables, NFLOG)";
    for (const char* p : {"/usr/bin/prometheus", "/usr/bin/prometheus-node-exporter"}) {
      if (!Installed(p)) GTEST_SKIP() << p << " missing (scripts/bootstrap installs it)";
    }
    std::string why = ns_.Setup();
    if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why.substr(6);
    ASSERT_EQ(why, "");
    notify_ = std::make_unique<NotifySocket>(sb_.Path("/notify.sock"));
    sb_.Rules(kRules);
    textfiles_ = sb_.Path("/textfile");
    std::filesystem::create_directories(textfiles_);
  }

  std::unique_ptr<Process> StartDaemon(std::vector<std::string> args) {
    std::vector<std::string> argv = {EVENTRELAY_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Process>(
        argv, std::map<std::string, std::string>{{"EVENTRELAY_ROOT", sb_.root()},
                                                 {"NOTIFY_SOCKET", notify_->path()},
                                                 {"EVENTRELAY_REQWARDEN_OWNER", "root"},
                                                 {"PPROF_ENABLE", ""},
                                                 {"EVENTRELAY_METRICS_LISTEN", "127.0.0.1:" + std::to_string(kMetricsPort)},
                                                 {"EVENTRELAY_METRICS_TEXTFILE_DIR", textfiles_}});
    EXPECT_EQ(notify_->Next(20s), "READY=1") << p->Stderr() << sb_.Log();
    EXPECT_TRUE(Eventually([&] { return Count(sb_.Log(), "\tINFO\tnflog listening\n") > 0; }, 10s)) << sb_.Log();
    return p;
  }

  std::unique_ptr<Process> StartNodeExporter() {
    return std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/prometheus-node-exporter", "--collector.disable-defaults",
                                 "--collector.textfile", "--collector.textfile.directory=" + textfiles_,
                                 "--web.listen-address=127.0.0.1:" + std::to_string(kNodeExporterPort)},
        std::map<std::string, std::string>{});
  }

  // A Prometheus server with its own data directory, scraping the daemon and
  // the node exporter twice a second (or as often as given).
  std::unique_ptr<Process> StartPrometheus(const std::string& interval = "500ms", const std::string& timeout = "400ms") {
    const std::string dir = sb_.Path("/prometheus");
    std::filesystem::create_directories(dir + "/data");
    WriteFile(dir + "/prometheus.yml",
              "global:\n"
              "  scrape_interval: " + interval + "\n"
              "  scrape_timeout: " + timeout + "\n"
              "scrape_configs:\n"
              "  - job_name: eventrelay\n"
              "    static_configs:\n"
              "      - targets: ['127.0.0.1:" + std::to_string(kMetricsPort) + "']\n"
              "  - job_name: node\n"
              "    static_configs:\n"
              "      - targets: ['127.0.0.1:" + std::to_string(kNodeExporterPort) + "']\n");
    auto p = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
                                 "--storage.tsdb.path=" + dir + "/data",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)},
        std::map<std::string, std::string>{});
    httplib::Client c("127.0.0.1", kPrometheusPort);
    c.set_connection_timeout(1s);
    EXPECT_TRUE(Eventually(
        [&] {
          auto r = c.Get("/-/ready");
          return r && r->status == 200;
        },
        60s))
        << p->Stderr();
    return p;
  }

  // An instant query of the Prometheus server's HTTP API.
  std::vector<Sample> Query(const std::string& promql) {
    httplib::Client c("127.0.0.1", kPrometheusPort);
    c.set_read_timeout(10s);
    auto r = c.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
    std::vector<Sample> out;
    if (!r || r->status != 200) {
      ADD_FAILURE() << promql << ": " << (r ? r->body : httplib::to_string(r.error()));
      return out;
    }
    const OJson body = OJson::parse(r->body);
    for (const auto& s : body["data"]["result"]) {
      Sample x;
      for (const auto& [k, v] : s["metric"].items()) x.labels[k] = v.get<std::string>();
      x.value = std::stod(s["value"][1].get<std::string>());
      out.push_back(std::move(x));
    }
    return out;
  }
  // The query's samples by the value of one label.
  std::map<std::string, double> By(const std::string& promql, const std::string& label) {
    std::map<std::string, double> out;
    for (Sample& s : Query(promql)) out[s.labels[label]] = s.value;
    return out;
  }
  // The value of a query with one sample; -1 when it has none.
  double One(const std::string& promql) {
    auto v = Query(promql);
    return v.size() == 1 ? v[0].value : -1;
  }

  // What the spool shows: packets per rule (the "times" of the rule's
  // incidents, by rule name), and records per method.
  struct SpoolView {
    std::map<std::string, double> packets;
    std::map<std::string, double> records;
    double total = 0;
  };
  SpoolView Spool() {
    static const std::map<int, std::string> kNames = {
        {11, "ssh"}, {12, "dns"}, {13, "flood"}, {14, "cstl-outgoing-blocked"}};
    SpoolView v;
    for (const auto& [id, name] : kNames) v.packets[name] = 0;
    std::string err;
    auto files = DecodeSpool(sb_.Path("/var/castellan/gw.dir"), &err);
    EXPECT_EQ(err, "");
    for (const auto& f : files) {
      v.records[f["method"].get<std::string>()] += static_cast<double>(f["records"].size());
      v.total += static_cast<double>(f["records"].size());
    }
    for (const OJson& rec : Records(files, "EVENTRELAY_LOG")) {
      for (const OJson& inc : rec) {
        auto it = kNames.find(inc["rule_id"].get<int>());
        if (it != kNames.end()) v.packets[it->second] += inc["stats"]["times"].get<double>();
      }
    }
    return v;
  }

  NetNs ns_;
  Sandbox sb_;
  std::unique_ptr<NotifySocket> notify_;
  std::string textfiles_;
};

std::string Show(const std::map<std::string, double>& m) {
  std::string s;
  for (const auto& [k, v] : m) s += k + "=" + std::to_string(v) + " ";
  return s;
}

// Packets flow for a few seconds while Prometheus scrapes the daemon's
// endpoint and the node exporter serves the daemon's textfile: both give the
// counts the spool shows, rule by rule, and the records the spool holds.
TEST_F(Metrics, PrometheusAndTheNodeExporterShowWhatTheSpoolHolds) {
  auto node = StartNodeExporter();
  auto daemon = StartDaemon({"-submit", "1s"});
  auto prometheus = StartPrometheus();
  ASSERT_TRUE(Eventually([&] { return One("up{job=\"eventrelay\"}") == 1 && One("up{job=\"node\"}") == 1; }, 30s))
      << prometheus->Stderr();

  // Five rounds, half a second apart: scrapes fall while packets arrive.
  std::map<std::string, double> sent = {{"ssh", 0}, {"dns", 0}, {"flood", 0}, {"cstl-outgoing-blocked", 0}};
  for (int round = 0; round < 5; ++round) {
    for (int src = 1; src <= 3; ++src) {
      ASSERT_TRUE(ns_.Inject(pkt::Make("192.0.2." + std::to_string(src), IPPROTO_TCP, 22, 0x002)));
      sent["ssh"] += 1;
    }
    ASSERT_TRUE(ns_.Inject(pkt::Make("2001:db8:0:7::" + std::to_string(round + 1), IPPROTO_UDP, 53)));
    ASSERT_TRUE(ns_.Inject(pkt::Make("203.0.113.5", IPPROTO_UDP, 53)));
    sent["dns"] += 2;
    ASSERT_TRUE(SendUdpAs(kOutUid, kOutGid, "10.77.0.9", static_cast<uint16_t>(7000 + round)));
    sent["cstl-outgoing-blocked"] += 1;
    std::this_thread::sleep_for(500ms);
  }

  // Every packet reaches the spool.
  SpoolView spool;
  ASSERT_TRUE(Eventually(
      [&] {
        spool = Spool();
        return spool.packets == sent;
      },
      30s))
      << "spool " << Show(spool.packets) << "\nsent " << Show(sent) << sb_.Log();

  // The daemon's endpoint, as Prometheus stored it, and the textfile, as the
  // node exporter served it, count the same packets per rule.
  for (const char* job : {"eventrelay", "node"}) {
    std::map<std::string, double> seen;
    EXPECT_TRUE(Eventually(
        [&] {
          seen = By(std::string("eventrelay_rule_packets_total{job=\"") + job + "\"}", "rule");
          return seen == spool.packets;
        },
        20s))
        << job << ": " << Show(seen) << "\nspool: " << Show(spool.packets);
  }
  // Records written and submissions sent: what the spool holds (read again
  // each time, as a submission may still come).
  double written = -1, logs = -1;
  EXPECT_TRUE(Eventually(
      [&] {
        spool = Spool();
        written = One("eventrelay_gateway_records_written_total{job=\"eventrelay\"}");
        logs = One("eventrelay_submissions_total{job=\"eventrelay\",method=\"EVENTRELAY_LOG\",result=\"sent\"}");
        return written == spool.total && logs == spool.records["EVENTRELAY_LOG"];
      },
      20s))
      << "written " << written << " sent " << logs << " spool " << spool.total << " " << Show(spool.records);
  EXPECT_GE(written, 1);
  for (const char* zero : {"eventrelay_gateway_write_errors_total", "eventrelay_gateway_queue_full_drops_total",
                           "eventrelay_nflog_overruns_total"}) {
    EXPECT_EQ(One(std::string(zero) + "{job=\"eventrelay\"}"), 0) << zero;
  }
  EXPECT_EQ(One("eventrelay_submissions_total{job=\"eventrelay\",method=\"EVENTRELAY_LOG\",result=\"failed\"}"), 0);
  EXPECT_EQ(One("eventrelay_build_info{job=\"eventrelay\",version=\"evr-3.6.9-3\"}"), 1);
  EXPECT_EQ(One("eventrelay_build_info{job=\"node\",version=\"evr-3.6.9-3\"}"), 1);
  EXPECT_EQ(One("node_textfile_scrape_error{job=\"node\"}"), 0);
  const double start = One("eventrelay_start_time_seconds{job=\"eventrelay\"}");
  EXPECT_GT(start, static_cast<double>(std::time(nullptr)) - 300);
  EXPECT_LE(start, static_cast<double>(std::time(nullptr)));

  // On SIGTERM the textfile gets a last page, with the final counts.
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(30s), 0) << daemon->Stderr() << sb_.Log();
  const std::string page = ReadFile(textfiles_ + "/eventrelay.prom");
  for (const auto& [rule, n] : sent) {
    EXPECT_NE(page.find("eventrelay_rule_packets_total{rule=\"" + rule + "\"} " + std::to_string(int(n)) + "\n"),
              std::string::npos)
        << page;
  }
  // Nothing but the page is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(textfiles_), std::filesystem::directory_iterator()), 1);
  // Every family on the page is named on the manual page (a family of a
  // group may be named by the group's prefix and "*").
  if (Installed("/usr/bin/man")) {
    std::string manual;
    ASSERT_EQ(Sh("MANWIDTH=2000 man -l -E UTF-8 '" EVR_SOURCE_DIR "/packaging/man/eventrelay.8'", &manual), 0);
    std::set<std::string> named;
    const std::regex name("eventrelay_[a-z0-9_]*\\*?");
    for (std::sregex_iterator it(manual.begin(), manual.end(), name), end; it != end; ++it) {
      named.insert(it->str());
    }
    for (const std::string& line : Lines(page)) {
      if (line.rfind("# TYPE ", 0) != 0) continue;
      const std::string family = line.substr(7, line.find(' ', 7) - 7);
      const bool by_group = std::any_of(named.begin(), named.end(), [&](const std::string& n) {
        return n.back() == '*' && family.rfind(n.substr(0, n.size() - 1), 0) == 0;
      });
      EXPECT_TRUE(named.count(family) == 1 || by_group) << family << " is served but not named in eventrelay(8)";
    }
  }
  std::string log = sb_.Log();
  EXPECT_NE(log.find("\tINFO\tmetrics endpoint listening\t{\"address\": \"127.0.0.1:9466\"}\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tINFO\tmetrics endpoint stopped\n"), std::string::npos) << log;
  // Nothing at error level or above was logged: a healthy start in this
  // sandbox (no tags file, no agent package installed, no gateway) has no
  // fault to report.
  std::string errors;
  for (const std::string& line : Lines(log)) {
    for (std::string_view level : {"\tERROR\t", "\tDPANIC\t", "\tPANIC\t", "\tFATAL\t"}) {
      if (line.find(level) != std::string::npos) errors += line + "\n";
    }
  }
  EXPECT_EQ(errors, "");
}

// Packets the daemon must drop without counting them for a rule show where
// an operator looks: logged under a prefix that names no rule (a trailing
// blank) or without their bytes (a logging rule with snaplen 0), they are
// counted on the page and in the per-period "counters" line, and the unknown
// prefix is logged once, quoted.
TEST_F(Metrics, DropsWithoutARuleOrPayloadShowOnThePageAndInTheLog) {
  auto daemon = StartDaemon({"-submit", "1s"});
  std::string out;
  ASSERT_EQ(Sh("nft add rule inet evr_e2e in iifname evr0 udp dport 7000 log prefix ssh group 7 snaplen 0", &out), 0)
      << out;
  ASSERT_EQ(Sh("nft add rule inet evr_e2e in iifname evr0 udp dport 7001 log prefix '\"ssh \"' group 7", &out), 0)
      << out;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ns_.Inject(pkt::Make("192.0.2.9", IPPROTO_UDP, 7000)));
    ASSERT_TRUE(ns_.Inject(pkt::Make("192.0.2.9", IPPROTO_UDP, 7001)));
  }
  httplib::Client c("127.0.0.1", kMetricsPort);
  std::string page;
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = c.Get("/metrics");
        page = r ? r->body : "";
        return page.find("\neventrelay_nflog_no_payload_total 3\n") != std::string::npos &&
               page.find("\neventrelay_nflog_unrouted_total 3\n") != std::string::npos;
      },
      20s))
      << page;
  EXPECT_TRUE(Eventually(
      [&] {
        return sb_.Log().find("\"packets_unrouted\": 3, \"packets_without_payload\": 3,") != std::string::npos;
      },
      20s))
      << sb_.Log();
  EXPECT_EQ(Count(sb_.Log(), "\tWARN\tnflog: log prefix \"ssh \" names no rule; its packets are dropped\n"), 1u)
      << sb_.Log();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(30s), 0) << daemon->Stderr() << sb_.Log();
}

// Clients that hold connections to the endpoint without finishing a request
// (200 that send nothing and 10 that send a header one byte every 0.12 s, each
// connecting again whenever the daemon closes it) cost Prometheus no scrape:
// every scrape over 15 s, through several of the daemon's request deadlines,
// succeeds.
TEST_F(Metrics, EveryScrapeSucceedsBesideIdleAndSlowClients) {
  auto daemon = StartDaemon({"-submit", "1s"});
  Process clients({METRICS_CLIENTS_BIN, "hold", "127.0.0.1:" + std::to_string(kMetricsPort), "200", "10"}, {});
  const auto last_status = [&] {
    const std::vector<std::string> lines = Lines(clients.Stdout());
    return lines.empty() ? std::string() : lines.back();
  };
  EXPECT_TRUE(Eventually([&] { return last_status().rfind("held idle=200 slow=10 ", 0) == 0; }, 20s))
      << "the clients could not all connect: " << last_status();
  auto prometheus = StartPrometheus("1s", "900ms");
  ASSERT_TRUE(Eventually([&] { return One("count_over_time(up{job=\"eventrelay\"}[15s])") >= 14; }, 60s))
      << prometheus->Stderr();
  EXPECT_EQ(One("min_over_time(up{job=\"eventrelay\"}[15s])"), 1)
      << "scrapes: " << One("count_over_time(up{job=\"eventrelay\"}[15s])")
      << " successful: " << One("sum_over_time(up{job=\"eventrelay\"}[15s])");
  const double slowest = One("max_over_time(scrape_duration_seconds{job=\"eventrelay\"}[15s])");
  EXPECT_GT(slowest, 0);
  RecordProperty("slowest_scrape_seconds", std::to_string(slowest));
  // The clients were held all along: 200 and 10 open now, and the daemon
  // closed them at their deadlines (so they came again) during the scrapes.
  const std::string status = last_status();
  EXPECT_EQ(status.rfind("held idle=200 slow=10 ", 0), 0u) << status;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(status, m, std::regex("closed_by_server=(\\d+)"))) << status;
  EXPECT_GE(std::stoi(m[1].str()), 210) << status;
  EXPECT_EQ(One("up{job=\"eventrelay\"}"), 1);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(30s), 0) << daemon->Stderr() << sb_.Log();
}

// A directory someone made under the page's name in a textfile directory
// others can write stops every write of the page: that is said once and
// counted on the page, which the endpoint serves all the same.
TEST_F(Metrics, ADirectoryInThePlaceOfTheTextfileIsToldOnceAndCounted) {
  std::filesystem::create_directories(textfiles_ + "/eventrelay.prom");
  auto daemon = StartDaemon({"-submit", "1s"});
  httplib::Client c("127.0.0.1", kMetricsPort);
  std::smatch m;
  std::string page;
  const std::regex failures("\neventrelay_metrics_textfile_failures_total ([0-9]+)\n");
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = c.Get("/metrics");
        page = r ? r->body : "";
        return std::regex_search(page, m, failures) && std::stoul(m[1]) >= 4;
      },
      20s))
      << page;
  const std::string log = sb_.Log();
  EXPECT_EQ(Count(log, "\tERROR\tfailed to write metrics textfile: rename "), 1u) << log;
  EXPECT_NE(log.find("/eventrelay.prom: Is a directory\n"), std::string::npos) << log;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(30s), 0) << daemon->Stderr() << sb_.Log();
  EXPECT_TRUE(std::filesystem::is_directory(textfiles_ + "/eventrelay.prom")) << "another's directory is left as it is";
}

// --- Settings that can't be used: said in the log; the daemon runs on. ---

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root (network namespaces, NFLOG)";
    notify_ = std::make_unique<NotifySocket>(sb_.Path("/notify.sock"));
    sb_.Rules(kRules);
  }
  // The daemon in a network namespace of its own (loopback up), after prefix.
  std::unique_ptr<Process> Start(std::vector<std::string> args, std::map<std::string, std::string> env,
                                 std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                                     "ip link set lo up && exec \"$0\" \"$@\""};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(EVENTRELAY_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    env["EVENTRELAY_ROOT"] = sb_.root();
    env["NOTIFY_SOCKET"] = notify_->path();
    env.try_emplace("EVENTRELAY_REQWARDEN_OWNER", "root");  // the tests run as root: the socket stays ours
    env.try_emplace("PPROF_ENABLE", "");
    return std::make_unique<Process>(argv, env);
  }
  Sandbox sb_;
  std::unique_ptr<NotifySocket> notify_;
};

TEST_F(Daemon, UnusableMetricsSettingsAreLoggedAndTheDaemonRunsOn) {
  const std::string missing = sb_.Path("/no/such/dir");
  const struct {
    std::map<std::string, std::string> env;
    std::string line;  // the error line, after the level
  } cases[] = {
      {{{"EVENTRELAY_METRICS_LISTEN", " not-an-address "}},
       "failed to start metrics endpoint: listen tcp not-an-address: address not-an-address: missing port"},
      // The profiling endpoint, started first, holds the port.
      {{{"EVENTRELAY_METRICS_LISTEN", "127.0.0.1:9466"}, {"PPROF_ENABLE", "127.0.0.1:9466"}},
       "failed to start metrics endpoint: listen tcp 127.0.0.1:9466: bind: Address already in use"},
      {{{"EVENTRELAY_METRICS_TEXTFILE_DIR", missing}},
       "failed to write metrics textfile: create temporary file in " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const size_t before = Count(sb_.Log(), c.line);
    auto p = Start({"-submit", "1s"}, c.env);
    EXPECT_EQ(notify_->Next(20s), "READY=1") << p->Stderr();
    EXPECT_TRUE(Eventually([&] { return Count(sb_.Log(), "\tERROR\t" + c.line + "\n") > before; }, 10s))
        << c.line << "\n" << sb_.Log();
    // Still running, incidents task and all.
    const size_t periods = Count(sb_.Log(), "checking if there are incidents to submit");
    EXPECT_TRUE(Eventually([&] { return Count(sb_.Log(), "checking if there are incidents to submit") > periods; },
                           10s));
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
    EXPECT_EQ(notify_->Next(5s), "STOPPING=1");
  }
}

// --- Log rotation with the packaged logrotate entry. ---

bool WellFormedLog(const std::string& text, std::string* bad) {
  static const std::regex kLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\t[A-Z]+\t.*)");
  if (text.find('\0') != std::string::npos) return *bad = "NUL byte at " + std::to_string(text.find('\0')), false;
  if (!text.empty() && text.back() != '\n') return *bad = "last line incomplete", false;
  for (const std::string& l : Lines(text)) {
    // Continuation lines of multi-line messages start with a blank or a tab.
    if (!l.empty() && l[0] != ' ' && l[0] != '\t' && !std::regex_match(l, kLine)) return *bad = "line: " + l, false;
  }
  return true;
}

TEST_F(Daemon, LogrotateCopytruncateUnderTheRunningDaemon) {
  if (!Installed("/usr/sbin/logrotate")) GTEST_SKIP() << "logrotate missing (scripts/bootstrap installs it)";
  const std::string log = sb_.Path("/var/log/castellan/castellan-eventrelay/log.rotate");
  // The packaged entry, pointed at the sandbox's log.
  std::string conf = ReadFile(EVR_SOURCE_DIR "/packaging/eventrelay.logrotate");
  const std::string shipped = "/var/log/castellan/castellan-eventrelay/log.rotate";
  ASSERT_NE(conf.find(shipped + " {"), std::string::npos) << conf;
  conf.replace(conf.find(shipped), shipped.size(), log);
  const std::string conf_path = sb_.Path("/logrotate.conf"), state = sb_.Path("/logrotate.state");
  WriteFile(conf_path, conf);
  ::chmod(conf_path.c_str(), 0644);
  const auto rotate = [&] {
    std::string out;
    int rc = Sh("/usr/sbin/logrotate -f -s '" + state + "' '" + conf_path + "'", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "");
  };

  // Three lines every 200 ms (the incident task's).
  auto p = Start({"-submit", "200ms"}, {});
  ASSERT_EQ(notify_->Next(20s), "READY=1") << p->Stderr();
  ASSERT_TRUE(Eventually([&] { return Count(ReadFile(log), "\n") > 30; }, 20s)) << ReadFile(log);

  const std::string before = ReadFile(log);
  rotate();
  // The rotated copy holds everything written before, whole lines only.
  const std::string first = ReadFile(log + ".1");
  std::string bad;
  EXPECT_EQ(first.compare(0, before.size(), before), 0) << "the rotated file lost or changed earlier lines";
  EXPECT_TRUE(WellFormedLog(first, &bad)) << bad;
  EXPECT_NE(first.find("\tINFO\tstarting, version evr-3.6.9-3\n"), std::string::npos);
  // The daemon writes on into the cut file, from its start: no hole of NULs.
  ASSERT_TRUE(Eventually([&] { return Count(ReadFile(log), "\tINFO\tcounters\t") >= 3; }, 10s)) << ReadFile(log);
  std::string now = ReadFile(log);
  EXPECT_TRUE(WellFormedLog(now, &bad)) << bad;
  EXPECT_LT(now.size(), first.size());
  EXPECT_EQ(now.find("starting, version"), std::string::npos);

  // Second rotation: the first copy is compressed, the current file copied.
  const std::string second_before = ReadFile(log);
  rotate();
  std::string unzipped;
  ASSERT_EQ(Sh("gzip -dc '" + log + ".2.gz'", &unzipped), 0) << unzipped;
  EXPECT_EQ(unzipped, first);
  EXPECT_EQ(ReadFile(log + ".1").compare(0, second_before.size(), second_before), 0);

  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(30s), 0) << p->Stderr();
  now = ReadFile(log);
  EXPECT_TRUE(WellFormedLog(now, &bad)) << bad;
  EXPECT_NE(now.find("\tINFO\texited\n"), std::string::npos) << now;
}

// --- Manual pages against the programs. ---

// The OPTIONS section of a page as man renders it: option name -> (takes a
// value, the "Default:" text of its description).
struct PageOption {
  bool value = false;
  std::string def;
};

std::map<std::string, PageOption> PageOptions(const std::string& page, std::string* err) {
  std::string text;
  if (Sh("MANWIDTH=2000 man -l -E UTF-8 '" + page + "' 2>&1", &text) != 0) {
    *err = text;
    return {};
  }
  std::map<std::string, PageOption> out;
  bool in = false;
  std::string current;
  // A short tag shares its line with the start of the description.
  static const std::regex kHead(R"(^ {7}(--?[a-z][a-z-]*)( [a-z]+)?(  +.*)?$)");
  static const std::regex kDefault(R"(Default: (\S+?)\.(\s|$))");
  for (const std::string& l : Lines(text)) {
    if (!l.empty() && l[0] != ' ') {
      in = l == "OPTIONS";
      continue;
    }
    if (!in) continue;
    std::smatch m;
    if (std::regex_match(l, m, kHead)) {
      current = m[1];
      out[current].value = m[2].matched;
      const std::string rest = m[3];
      if (std::regex_search(rest, m, kDefault)) out[current].def = m[1];
    } else if (!current.empty() && std::regex_search(l, m, kDefault)) {
      out[current].def = m[1];
    }
  }
  return out;
}

// The options of a usage text: the flag parsers' "-name type\n\thelp (default
// x)" and "--name type   help (default "x")" layouts, and a one-line
// "usage: prog [-x] [-y VALUE]" synopsis. Defaults left out mean the zero value.
std::map<std::string, PageOption> UsageOptions(const std::string& usage) {
  std::map<std::string, PageOption> out;
  static const std::regex kOpt(R"(^ +(--?[a-z][a-z-]*)( (string|duration))?(.*)$)");
  static const std::regex kDef(R"re(\(default "?(.*?)"?\)$)re");
  static const std::regex kSynopsis(R"(\[(-[a-z])( [A-Z]+)?\])");
  std::string current;
  for (const std::string& l : Lines(usage)) {
    std::smatch m;
    if (l.rfind("usage: ", 0) == 0) {
      for (std::sregex_iterator it(l.begin(), l.end(), kSynopsis), end; it != end; ++it) {
        out[(*it)[1]] = PageOption{(*it)[2].matched, ""};
      }
    } else if (std::regex_match(l, m, kOpt)) {
      current = m[1];
      const std::string type = m[3];
      out[current] = PageOption{!type.empty(), type == "duration" ? "0s" : type == "string" ? "empty" : "false"};
      const std::string rest = m[4];
      if (std::regex_search(rest, m, kDef)) out[current].def = m[1];
    } else if (!current.empty() && std::regex_search(l, m, kDef)) {
      out[current].def = m[1];
    }
  }
  return out;
}

std::string Show(const std::map<std::string, PageOption>& m) {
  std::string s;
  for (const auto& [k, v] : m) s += k + (v.value ? " <value>" : "") + " default=" + v.def + "\n";
  return s;
}

TEST(ManPages, OptionsAndDefaultsAreTheParsers) {
  if (!Installed("/usr/bin/man")) GTEST_SKIP() << "man missing (scripts/bootstrap installs man-db)";
  const struct {
    const char* page;
    std::vector<std::string> usage_command;  // prints the usage on standard error
  } cases[] = {
      {"eventrelay.8", {EVENTRELAY_BIN, "-h"}},
      {"scoperun.1", {SCOPERUN_BIN, "-h"}},
      {"fgwcat.1", {FGWCAT_BIN}},
  };
  for (const auto& c : cases) {
    // The usage with the built-in DSN, whatever this environment says.
    std::string env_unset;
    {
      std::vector<std::string> argv = {"/usr/bin/env", "-u", "EVR_SENTRY_DSN"};
      argv.insert(argv.end(), c.usage_command.begin(), c.usage_command.end());
      Process q(argv, {});
      ASSERT_NE(q.Wait(10s), -1);
      env_unset = q.Stderr();
    }
    const auto want = UsageOptions(env_unset);
    ASSERT_FALSE(want.empty()) << c.page << ": no options in the usage:\n" << env_unset;
    std::string err;
    const auto got = PageOptions(std::string(EVR_SOURCE_DIR "/packaging/man/") + c.page, &err);
    ASSERT_EQ(err, "") << c.page;
    EXPECT_EQ(Show(got), Show(want)) << c.page << " (left: the page, right: the parser)";
  }
}

// What SIGHUP does is said alike wherever an operator reads about it: every
// sentence of the README, the logrotate entry and eventrelay(8) that names
// SIGHUP speaks of a reload (none says it would end the daemon).
TEST(ManPages, SighupIsAReloadWhereverItIsNamed) {
  for (const char* file : {"README.md", "packaging/eventrelay.logrotate", "packaging/man/eventrelay.8"}) {
    SCOPED_TRACE(file);
    std::string text = ReadFile(std::string(EVR_SOURCE_DIR "/") + file);
    ASSERT_FALSE(text.empty());
    // Sentences end at a full stop before a blank or a line end, or at an
    // empty line (headings, list items, roff requests).
    for (char& ch : text) ch = ch == '\t' ? ' ' : ch;
    size_t begin = 0, named = 0;
    while (begin < text.size()) {
      size_t end = text.size();
      for (const char* stop : {". ", ".\n", "\n\n"}) end = std::min(end, text.find(stop, begin));
      std::string sentence = text.substr(begin, end - begin);
      begin = end + 1;
      if (sentence.find("SIGHUP") == std::string::npos) continue;
      ++named;
      std::string lower = sentence;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(lower.find("reload"), std::string::npos) << sentence;
    }
    EXPECT_GT(named, 0u);
  }
}

// Every environment variable that the daemon itself reads is described in the
// ENVIRONMENT section of its page. A preloaded shim records the names the
// program looks up; the runs cover delivery through the spool and directly.
TEST_F(Daemon, EveryVariableItReadsIsOnItsPage) {
  if (!Installed("/usr/bin/man")) GTEST_SKIP() << "man missing (scripts/bootstrap installs man-db)";
  const std::string names = sb_.Path("/getenv.log");
  const std::string preload = std::string(ASAN_RUNTIME).empty() ? GETENV_LOG_LIB : ASAN_RUNTIME " " GETENV_LOG_LIB;
  for (bool spool : {true, false}) {
    if (spool) {
      std::filesystem::create_directories(sb_.Path("/var/castellan/gw.dir"));
    } else {
      std::filesystem::remove_all(sb_.Path("/var/castellan/gw.dir"));
    }
    // The shim goes to the daemon alone, not to the shell and ip before it.
    auto p = Start({"-submit", "1s"}, {{"EVR_CORRELATION_URL", "https://127.0.0.1:1"}},
                   {"/usr/bin/env", "EVR_GETENV_LOG=" + names, "LD_PRELOAD=" + preload});
    ASSERT_EQ(notify_->Next(20s), "READY=1") << p->Stderr();
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(30s), 0) << p->Stderr();
    ASSERT_EQ(notify_->Next(5s), "STOPPING=1");
  }
  // Lines are "<program> <name>": the shim is inherited by the commands the
  // daemon runs (the package queries), whose lookups are not the daemon's.
  std::set<std::string> read;
  for (const std::string& l : Lines(ReadFile(names))) {
    if (l.rfind("eventrelay ", 0) == 0) read.insert(l.substr(11));
  }
  // The shim saw the program's lookups (of both kinds of delivery).
  for (const char* sure : {"EVENTRELAY_ROOT", "EVENTRELAY_METRICS_LISTEN", "FGW_FS_BASE_DIR", "EVR_CA_FILE"}) {
    ASSERT_EQ(read.count(sure), 1u) << sure << " not recorded; recorded: " << ReadFile(names);
  }
  std::string page;
  ASSERT_EQ(Sh("MANWIDTH=2000 man -l -E UTF-8 '" EVR_SOURCE_DIR "/packaging/man/eventrelay.8'", &page), 0) << page;
  const size_t from = page.find("\nENVIRONMENT\n"), to = page.find("\nFILES\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::string section = page.substr(from, to - from);
  for (const std::string& n : read) {
    if (n == "EVR_GETENV_LOG" || n == "LD_PRELOAD") continue;
    EXPECT_TRUE(std::regex_search(section, std::regex("(^|[^A-Z0-9_])" + n + "([^A-Z0-9_]|$)")))
        << n << " is read by eventrelay but not described in eventrelay(8)";
  }
}

}  // namespace
}  // namespace evr::e2e
