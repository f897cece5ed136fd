#include "fleet/settings.h"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "fgw/test_util.h"

namespace evr::fleet {
namespace {

using fgw::testing::ScopedEnv;

TEST(SettingsTest, ServerURLs) {
  struct Case {
    std::string url;
    std::string error;  // substring; empty: accepted
  } cases[] = {
      {"nats://127.0.0.1:4222", ""},
      {"tls://nats.example.com:4443", ""},
      {"nats://user:secret@host-1:4222", ""},
      {"nats://[::1]:4222", ""},
      {"nats://host", ""},
      {"nats//host:4222", "no scheme"},
      {"http://host:4222", "neither nats nor tls"},
      {"nats://:4222", "no host"},
      {"nats://host:", "empty port"},
      {"nats://host:70000", "port"},
      {"nats://host:42x2", "port"},
      {"nats://host:4222/path", "no path"},
      {"nats://ho st:4222", "in the host"},
      {"nats://[::1:4222", "unclosed"},
  };
  for (const auto& c : cases) {
    Error err = CheckServerURL(c.url);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.url << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.url;
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.url << ": " << err.Message();
    }
  }
  // A password never reaches an error or a log line.
  Error err = CheckServerURL("nats://user:hunter2@host:99999");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("hunter2"), std::string::npos) << err.Message();
  // Nor does a token or a user name: the user information is masked whole.
  EXPECT_EQ(RedactURL("nats://user:hunter2@host:4222"), "nats://xxxxx@host:4222");
  EXPECT_EQ(RedactURL("nats://s3cr3tT0ken@host:4222"), "nats://xxxxx@host:4222");
  err = CheckServerURL("nats://s3cr3tT0ken@host:4222/x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("s3cr3tT0ken"), std::string::npos) << err.Message();
}

TEST(SettingsTest, SubjectsAndFilters) {
  EXPECT_EQ(HostToken("web-01.example.com"), "web-01_2eexample_2ecom");
  EXPECT_EQ(HostToken("a b*c>d_e"), "a_20b_2ac_3ed_5fe");
  EXPECT_EQ(HostToken("wéb"), "w_c3_a9b");
  EXPECT_EQ(HostToken(""), "_");
  // Names that a lossy mapping would merge stay apart, and every token maps
  // back to its name.
  const std::vector<std::string> names = {"web1",          "web_1",         "web.1",  "web-1", "wéb-ü.example",
                                          "wüb-é.example", "web_2e1",       "WEB1",   "",      "_",
                                          "a.b_c",         "a_b.c",         "x..y",   "x._y"};
  std::set<std::string> tokens;
  for (const std::string& n : names) {
    const std::string t = HostToken(n);
    EXPECT_TRUE(tokens.insert(t).second) << n << " -> " << t;
    for (char c : t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
    EXPECT_EQ(HostFromToken(t), n) << t;
  }
  for (const char* bad : {"web_2", "web_zz", "web_2E1", "web_41", "a.b"}) EXPECT_EQ(HostFromToken(bad), std::nullopt) << bad;
  // A host's phase is the same for its ID every time and inside the period;
  // a fleet's phases spread over it.
  EXPECT_EQ(PhaseOf("0f3c", std::chrono::minutes(1)), PhaseOf("0f3c", std::chrono::minutes(1)));
  EXPECT_EQ(PhaseOf("0f3c", Duration::zero()), Duration::zero());
  std::vector<int> per_tenth(10);
  for (int i = 0; i < 2000; ++i) {
    const Duration p = PhaseOf(fmt::format("{:032x}", i), std::chrono::minutes(1));
    ASSERT_GE(p, Duration::zero());
    ASSERT_LT(p, std::chrono::minutes(1));
    ++per_tenth[static_cast<size_t>(p / std::chrono::seconds(6))];
  }
  for (int n : per_tenth) EXPECT_GT(n, 140) << ::testing::PrintToString(per_tenth);
  EXPECT_EQ(Subject("eventrelay", "EVENTRELAY_LOG", "web-01"), "eventrelay.eventrelay_log.web-01");
  EXPECT_EQ(Subject("fleet.prod", "SERVER_STATS", "h"), "fleet.prod.server_stats.h");
  struct Case {
    const char* filter;
    const char* subject;
    bool takes;
  } cases[] = {
      {"eventrelay.>", "eventrelay.eventrelay_log.h", true},
      {">", "eventrelay.eventrelay_log.h", true},
      {"eventrelay.*.h", "eventrelay.server_stats.h", true},
      {"eventrelay.eventrelay_log.*", "eventrelay.server_stats.h", false},
      {"eventrelay.>", "eventrelay", false},
      {"eventrelay.*", "eventrelay.eventrelay_log.h", false},
      {"other.>", "eventrelay.eventrelay_log.h", false},
      {"eventrelay.eventrelay_log.h", "eventrelay.eventrelay_log.h", true},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterTakes(c.filter, c.subject), c.takes) << c.filter << " " << c.subject;
}

TEST(SettingsTest, EnvironmentWithDefaultsAndProblems) {
  struct Case {
    std::map<std::string, const char*> env;
    std::function<void(const Settings&)> check;
    size_t problems;
  } cases[] = {
      {{{kURLEnv, "nats://a:1, nats://b:2"}},
       [](const Settings& s) {
         EXPECT_EQ(s.servers, (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
         EXPECT_EQ(s.url_error, "");
         EXPECT_EQ(s.subject_prefix, "eventrelay");
         EXPECT_EQ(s.stream, "EVENTRELAY");
         EXPECT_EQ(s.replicas, 1);
         EXPECT_EQ(s.duplicate_window, std::chrono::hours(1));
         EXPECT_EQ(s.outbox_max, kDefaultOutboxMax);
         EXPECT_EQ(s.max_age, kDefaultMaxAge);
         EXPECT_EQ(s.max_bytes, kDefaultMaxBytes);
         EXPECT_EQ(s.ack_wait, kDefaultAckWait);
         EXPECT_EQ(s.spread, kDefaultSpread);
         EXPECT_FALSE(s.tls);
       },
       0},
      // Any TLS setting, or one tls:// server, requires TLS of every server.
      {{{kURLEnv, "nats://a:1,tls://b:2"}}, [](const Settings& s) { EXPECT_TRUE(s.tls); }, 0},
      {{{kURLEnv, "nats://a:1"}, {kCAEnv, "/etc/ca.pem"}}, [](const Settings& s) { EXPECT_TRUE(s.tls); }, 0},
      {{{kURLEnv, "nats://a:1"}, {kCertEnv, "/etc/c.pem"}, {kKeyEnv, "/etc/k.pem"}},
       [](const Settings& s) {
         EXPECT_TRUE(s.tls);
         EXPECT_EQ(s.cert, "/etc/c.pem");
         EXPECT_EQ(s.key, "/etc/k.pem");
       },
       0},
      // A certificate without its key is a problem, not a half-configured client.
      {{{kURLEnv, "nats://a:1"}, {kCertEnv, "/etc/c.pem"}},
       [](const Settings& s) {
         EXPECT_FALSE(s.tls);
         EXPECT_EQ(s.cert, "");
       },
       1},
      // Windows the server refuses are refused here: below its least, or
      // longer than the stream keeps messages.
      {{{kURLEnv, "nats://a:1"}, {kDuplicateWindowEnv, "1ms"}},
       [](const Settings& s) { EXPECT_EQ(s.duplicate_window, kDefaultDuplicateWindow); }, 1},
      {{{kURLEnv, "nats://a:1"}, {kDuplicateWindowEnv, "2h"}, {kMaxAgeEnv, "1h"}},
       [](const Settings& s) {
         EXPECT_EQ(s.max_age, std::chrono::hours(1));
         EXPECT_EQ(s.duplicate_window, std::chrono::hours(1));
       },
       1},
      {{{kURLEnv, "nats://a:1"},
        {kMaxAgeEnv, "0"},
        {kMaxBytesEnv, "-1"},
        {kConnectTimeoutEnv, "5s"},
        {kAckWaitEnv, "10s"},
        {kRetryMaxEnv, "1m"},
        {kSpreadEnv, "0"},
        {kInFlightEnv, "8"},
        {kRebalanceEnv, "0"}},
       [](const Settings& s) {
         EXPECT_EQ(s.max_age, Duration::zero());
         EXPECT_EQ(s.max_bytes, -1);
         EXPECT_EQ(s.connect_timeout, std::chrono::seconds(5));
         EXPECT_EQ(s.ack_wait, std::chrono::seconds(10));
         EXPECT_EQ(s.retry_max, std::chrono::minutes(1));
         EXPECT_EQ(s.spread, Duration::zero());
         EXPECT_EQ(s.in_flight, 8);
         EXPECT_EQ(s.rebalance, Duration::zero());
       },
       0},
      {{{kURLEnv, "nats://a:1"}, {kAckWaitEnv, "1ms"}, {kSpreadEnv, "soon"}, {kInFlightEnv, "0"}, {kMaxBytesEnv, "x"}},
       [](const Settings& s) {
         EXPECT_EQ(s.ack_wait, kDefaultAckWait);
         EXPECT_EQ(s.spread, kDefaultSpread);
         EXPECT_EQ(s.in_flight, kDefaultInFlight);
         EXPECT_EQ(s.max_bytes, kDefaultMaxBytes);
       },
       4},
      {{{kURLEnv, "nats://a:1"},
        {kSubjectPrefixEnv, "fleet.prod"},
        {kStreamEnv, "FLEET"},
        {kReplicasEnv, "3"},
        {kDuplicateWindowEnv, "10m"},
        {kOutboxMaxEnv, "4096"},
        {kCredsEnv, "/etc/x.creds"},
        {kCAEnv, "/etc/ca.pem"}},
       [](const Settings& s) {
         EXPECT_EQ(s.subject_prefix, "fleet.prod");
         EXPECT_EQ(s.stream, "FLEET");
         EXPECT_EQ(s.replicas, 3);
         EXPECT_EQ(s.duplicate_window, std::chrono::minutes(10));
         EXPECT_EQ(s.outbox_max, 4096);
         EXPECT_EQ(s.creds, "/etc/x.creds");
         EXPECT_EQ(s.ca, "/etc/ca.pem");
       },
       0},
      {{{kURLEnv, "nats://a:1,nats//b"},
        {kSubjectPrefixEnv, "bad..prefix"},
        {kStreamEnv, "A.B"},
        {kReplicasEnv, "three"},
        {kDuplicateWindowEnv, "-5m"},
        {kOutboxMaxEnv, "0"}},
       [](const Settings& s) {
         EXPECT_NE(s.url_error.find("unparsable URL"), std::string::npos) << s.url_error;
         EXPECT_EQ(s.subject_prefix, "eventrelay");
         EXPECT_EQ(s.stream, "EVENTRELAY");
         EXPECT_EQ(s.replicas, 1);
         EXPECT_EQ(s.duplicate_window, std::chrono::hours(1));
         EXPECT_EQ(s.outbox_max, kDefaultOutboxMax);
       },
       5},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* k : {kURLEnv, kSubjectPrefixEnv, kStreamEnv, kReplicasEnv, kDuplicateWindowEnv, kCredsEnv, kCAEnv,
                          kOutboxMaxEnv, kCertEnv, kKeyEnv, kMaxAgeEnv, kMaxBytesEnv, kConnectTimeoutEnv, kAckWaitEnv,
                          kRetryMaxEnv, kSpreadEnv, kInFlightEnv, kRebalanceEnv}) {
      auto it = c.env.find(k);
      env.push_back(std::make_unique<ScopedEnv>(k, it == c.env.end() ? nullptr : it->second));
    }
    EXPECT_TRUE(Enabled());
    std::vector<std::string> problems;
    Settings s = LoadSettings(problems);
    c.check(s);
    EXPECT_EQ(problems.size(), c.problems) << ::testing::PrintToString(problems);
  }
  ScopedEnv blank(kURLEnv, "  ");
  EXPECT_FALSE(Enabled());
}

}  // namespace
}  // namespace evr::fleet
