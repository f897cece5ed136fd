#include "fleet/settings.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(RedactURL("nats://user:hunter2@host:4222"), "nats://user:xxxxx@host:4222");
  EXPECT_EQ(RedactURL("nats://token@host:4222"), "nats://token@host:4222");
}

TEST(SettingsTest, SubjectsAndFilters) {
  EXPECT_EQ(HostToken("web-01.example.com"), "web-01_example_com");
  EXPECT_EQ(HostToken("a b*c>d_e"), "a_b_c_d_e");
  EXPECT_EQ(HostToken(""), "_");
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
       },
       0},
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
                          kOutboxMaxEnv}) {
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
