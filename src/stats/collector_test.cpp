#include "stats/collector.h"

#include "api/correlation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "api/client.h"
#include "api/correlation.h"
#include "fgw/fqueue.h"
#include "core/fs.h"
#include "core/signal.h"
#include "logger/line_recorder.h"
#include "logger/logger.h"
#include "stats/stats_testutil.h"

namespace evr::stats {
namespace {

using namespace testutil;
using nlohmann::json;

using LogRecorder = logger::LineRecorder;

std::shared_ptr<LogRecorder> recordLog() {
  auto rec = std::make_shared<LogRecorder>();
  logger::SetS(std::make_shared<logger::Logger>(rec, logger::LoggerOptions{}));
  return rec;
}

// A sender of the test's own: answers each call with the next scripted
// error and records what it was given and when.
class RecordingSender : public api::Sender {
 public:
  RecordingSender(Clock& clock, std::vector<Error> script) : clock_(clock), script_(std::move(script)) {}
  Error Send(const api::Method& method, std::string_view payload) override {
    std::lock_guard lk(mu_);
    calls.push_back({method, std::string(payload), clock_.Now()});
    const size_t i = sent_++;  // the script follows every call, also after calls is cleared
    return i < script_.size() ? script_[i] : Error();
  }
  struct Call {
    std::string method;
    std::string payload;
    SysTime at;
  };
  std::vector<Call> calls;

 private:
  std::mutex mu_;
  Clock& clock_;
  std::vector<Error> script_;
  size_t sent_ = 0;
};

config::Rules someRules() {
  return config::Rules{
      {"ssh-scan", {11, 3, "SSH scan"}},
      {"cstl-outgoing-blocked", {12, 1, "Outgoing blocked"}},
      {"cstl-outgoing-blocked-v6", {13, 1, "Look-alike"}},
      {"reqwarden_black", {14, 1, "Blacklisted"}},
      {"reqwarden_", {15, 1, "Empty list"}},
  };
}

// Counts packets into a rule as the listener does, in one kernel batch.
void count(const std::shared_ptr<nflog::PacketSink>& sink, const std::vector<nflog::Packet>& batch) {
  sink->Begin();
  for (const auto& p : batch) sink->Count(p);
  sink->End();
}

TEST(ComputeLimits, SharesTheBudget) {
  struct Case {
    std::map<std::string, int64_t> counts;
    int64_t total;
    std::vector<std::map<std::string, int64_t>> anyOf;  // equal counts sort either way
  } cases[] = {
      {{{"a", 1}, {"b", 1000}}, 50, {{{"a", 1}, {"b", 49}}}},
      {{{"a", 3}, {"b", 3}, {"c", 94}}, 50, {{{"a", 2}, {"b", 1}, {"c", 47}}, {{"a", 1}, {"b", 2}, {"c", 47}}}},
      {{{"busy", 3}, {"idle1", 0}, {"idle2", 0}}, 50, {{{"busy", 50}}}},
      {{{"a", 1}, {"b", 1}}, 50, {{{"a", 25}, {"b", 25}}}},
      {{{"a", 1}, {"b", 2}}, 1, {{{"a", 1}, {"b", 1}}}},  // 0.33 -> 0 -> 1; then 0*2/2 = 0 -> 1
      {{}, 50, {{}}},
  };
  for (const auto& c : cases) {
    auto got = computeLimits(c.counts, c.total);
    bool match = false;
    for (const auto& want : c.anyOf) match = match || got == want;
    EXPECT_TRUE(match) << fmt::format("{}", json(got).dump());
  }
}

TEST(ComputeLimits, ManyRulesOverdrawTheBudget) {
  std::map<std::string, int64_t> counts;
  for (int i = 0; i < 60; ++i) counts[fmt::format("r{:02}", i)] = 1;
  auto got = computeLimits(counts, 50);
  ASSERT_EQ(got.size(), 60u);
  int64_t sum = 0, negative = 0;
  for (const auto& [name, share] : got) {
    sum += share;
    negative += share < 0;
    EXPECT_NE(share, 0) << name;
  }
  EXPECT_GT(negative, 0);  // later shares go below zero...
  // ...and a processor given such a share reports no key, without failing.
  FakeTime ft;
  PacketRuleStats p(10, Incident{}, &inPacketEventKey);
  p.process(pkt("192.0.2.1", 17, 53), nowFn());
  EXPECT_TRUE(p.incidents(static_cast<int>(std::min_element(got.begin(), got.end(), [](auto& x, auto& y) {
                                              return x.second < y.second;
                                            })->second),
                          nowFn())
                  .empty());
  EXPECT_EQ(p.events().Len(), 1);
}

TEST(StatsCollector, WiresEveryRuleByType) {
  auto c = NewStatsCollector(someRules());
  auto keys = [](const auto& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(c->Stats), (V{"cstl-outgoing-blocked", "cstl-outgoing-blocked-v6", "reqwarden_", "reqwarden_black", "ssh-scan"}));
  EXPECT_EQ(keys(c->Packets), (V{"cstl-outgoing-blocked-v6", "ssh-scan"}));
  EXPECT_EQ(keys(c->Outgoing), (V{"cstl-outgoing-blocked"}));
  EXPECT_EQ(keys(c->Requests), (V{"", "black"}));
  for (const auto& [k, q] : c->Requests) EXPECT_EQ(q->Capacity(), 1000u);

  // Each queue feeds the processor of its own rule, with that rule's template.
  FakeTime ft;
  auto rec = recordLog();
  c->Start();
  count(c->Packets["ssh-scan"], {pkt("192.0.2.7", 6, 22, 2)});
  count(c->Outgoing["cstl-outgoing-blocked"], {pkt("192.0.2.7", 6, 443, 2, 1000, 1000)});
  ASSERT_TRUE(c->Requests["black"]->Push(req("198.51.100.1", at(kT0))));
  ASSERT_TRUE(c->Requests[""]->Push(req("198.51.100.2", at(kT0))));
  while (c->Requests["black"]->Size() + c->Requests[""]->Size() > 0) std::this_thread::yield();

  FakeClock clock;
  RecordingSender sender(clock, {});
  submitIncidents(*c, sender, clock);
  ASSERT_EQ(sender.calls.size(), 1u);
  EXPECT_EQ(sender.calls[0].method, "EVENTRELAY_LOG");
  json got = json::parse(sender.calls[0].payload);
  std::map<int64_t, json> byRule;
  for (const auto& inc : got) byRule[inc["rule_id"].get<int64_t>()] = inc;
  ASSERT_EQ(byRule.size(), 4u) << got.dump();
  EXPECT_EQ(byRule[11]["attackers_ip"], "192.0.2.7");
  EXPECT_EQ(byRule[11]["reason"], "SSH scan");
  EXPECT_EQ(byRule[11]["block_method"], "iptables");
  EXPECT_EQ(byRule[12]["attackers_ip"], "127.0.0.1");
  EXPECT_EQ(byRule[12]["uid"], 1000);
  EXPECT_EQ(byRule[14]["block_method"], "reqwarden");
  EXPECT_EQ(byRule[14]["attackers_ip"], "198.51.100.1");
  EXPECT_EQ(byRule[15]["attackers_ip"], "198.51.100.2");
  EXPECT_EQ(byRule[15]["block_scope"], "server");
  c->Close();
}

TEST(StatsCollector, CloseReleasesProducersThenEndsProcessors) {
  auto c = NewStatsCollector(someRules());
  // Not started: nothing drains the queue, so a waiting producer is released
  // only by Close closing the queues.
  auto q = c->Requests["black"];
  for (size_t i = 0; i < q->Capacity(); ++i) ASSERT_TRUE(q->TryPush(reqwarden::Request{}));
  std::thread producer([&] { EXPECT_FALSE(q->Push(reqwarden::Request{})); });
  c->Close();
  producer.join();
  for (const auto& [k, q2] : c->Requests) EXPECT_TRUE(q2->Closed()) << k;
  for (const auto& [k, p] : c->Stats) EXPECT_EQ(p->Len(), 0) << k;  // closed: answers at once

  // Started: Close ends and joins every processor thread.
  auto started = NewStatsCollector(someRules());
  started->Start();
  EXPECT_EQ(started->Stats["ssh-scan"]->Len(), 0);
  started->Close();
  EXPECT_TRUE(started->Stats["ssh-scan"]->Incidents(5).empty());
}

// A list that is not sent stays for the next submission, which sends it
// first, unchanged; one the service refuses for good is dropped.
TEST(SubmitIncidents, SendsOnceRetriesTimeoutsOnceAndKeepsWhatFailed) {
  const Error timeout = Error::New("context deadline exceeded", ErrorKind::kTimeout);
  const Error failed = Error::New("queue is full");
  const Error refused = Error::WithCause("error response: client error with code 400", api::ErrClient);
  const std::string kept = "INFO keeping the incident list for the next submission (1 lists waiting)";
  struct Case {
    const char* name;
    std::vector<Error> script;
    size_t sends;
    std::vector<std::string> tail;  // log lines after "submitting incidents"
    bool sent_again;                // the next submission sends the same list
  } cases[] = {
      {"success", {}, 1, {"INFO 3 incidents sent"}, false},
      {"other failure is kept, not retried",
       {failed},
       1,
       {"ERROR error sending incident list: queue is full", "WARN 3 incidents aren't sent", kept},
       true},
      {"refused for good is dropped",
       {refused},
       1,
       {"ERROR error sending incident list: error response: client error with code 400", "WARN 3 incidents aren't sent",
        "WARN the incident list was refused by the service: dropped"},
       false},
      {"timeout then success",
       {timeout},
       2,
       {"ERROR error sending incident list: context deadline exceeded", "INFO retrying to send incidents in 5s",
        "INFO 3 incidents sent"},
       false},
      {"two timeouts",
       {timeout, timeout},
       2,
       {"ERROR error sending incident list: context deadline exceeded", "INFO retrying to send incidents in 5s",
        "ERROR error sending incident list: context deadline exceeded", "WARN 3 incidents aren't sent", kept},
       true},
  };
  for (const auto& c : cases) {
    FakeTime ft;
    auto rec = recordLog();
    auto coll = NewStatsCollector({{"ssh-scan", {11, 3, "SSH scan"}}, {"other", {1, 1, "x"}}, {"reqwarden_b", {2, 1, "y"}}});
    coll->Start();
    count(coll->Packets["ssh-scan"], {pkt("192.0.2.1", 17, 53), pkt("192.0.2.2", 17, 53), pkt("192.0.2.3", 17, 53)});

    FakeClock clock;
    const SysTime start = clock.Now();
    RecordingSender sender(clock, c.script);
    std::thread submitter([&] { submitIncidents(*coll, sender, clock); });
    if (c.sends == 2) {
      clock.WaitForSleepers(1);
      EXPECT_EQ(sender.calls.size(), 1u) << c.name;  // the second try waits for the clock
      clock.Advance(std::chrono::seconds(5));
    }
    submitter.join();

    ASSERT_EQ(sender.calls.size(), c.sends) << c.name;
    EXPECT_EQ(json::parse(sender.calls[0].payload).size(), 3u) << c.name;
    if (c.sends == 2) {
      EXPECT_EQ(sender.calls[1].payload, sender.calls[0].payload) << c.name;
      EXPECT_EQ(sender.calls[1].at - start, std::chrono::seconds(5)) << c.name;
      EXPECT_EQ(clock.SleepHistory(), std::vector<Duration>{std::chrono::seconds(5)}) << c.name;
    } else {
      EXPECT_TRUE(clock.SleepHistory().empty()) << c.name;
    }
    std::vector<std::string> want = {"INFO checking if there are incidents to submit...", "INFO submitting incidents"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(rec->Lines(), want) << c.name;

    // The incidents left the tables whatever became of the send; a list
    // that failed is sent by the next submission, once.
    const std::string first = sender.calls[0].payload;
    sender.calls.clear();
    submitIncidents(*coll, sender, clock);
    if (c.sent_again) {
      ASSERT_EQ(sender.calls.size(), 1u) << c.name;
      EXPECT_EQ(sender.calls[0].payload, first) << c.name;
      sender.calls.clear();
      submitIncidents(*coll, sender, clock);
    }
    EXPECT_TRUE(sender.calls.empty()) << c.name;
  }
}

TEST(SubmitIncidents, NothingToSubmit) {
  for (const config::Rules& rules : {config::Rules{}, someRules()}) {
    auto rec = recordLog();
    auto coll = NewStatsCollector(rules);
    coll->Start();
    FakeClock clock;
    RecordingSender sender(clock, {});
    submitIncidents(*coll, sender, clock);
    EXPECT_TRUE(sender.calls.empty());
    EXPECT_EQ(rec->Lines(), (std::vector<std::string>{"INFO checking if there are incidents to submit...",
                                                      "INFO no incidents to submit"}));
  }
}

// The last submission before exit: more keys than the budget of 50, in
// incoming, outgoing and request rules, one rule's table already overflowing
// into its aggregate, requests still waiting in their queue. One list is
// sent as a periodic submission would send it, with 50 key incidents and one
// aggregate per rule, and the counts in it are exactly the counts taken.
TEST(SubmitFinalIncidents, EveryCountIsInTheList) {
  FakeTime ft;
  auto rec = recordLog();
  auto coll = NewStatsCollector({{"ssh-scan", {11, 3, "SSH scan"}},
                                 {"flood", {13, 1, "Flood"}},
                                 {"cstl-outgoing-blocked", {12, 1, "Outgoing blocked"}},
                                 {"reqwarden_black", {14, 1, "Blacklisted"}}});
  std::map<int64_t, uint64_t> fed;  // rule id -> events
  // ssh-scan: 120 sources with 1 to 3 packets each; flood: 1100 sources, so
  // 100 of them find the table full; outgoing: 70 owners with 2 packets each.
  std::vector<nflog::Packet> batch;
  for (int i = 0; i < 120; ++i)
    for (int k = 0; k <= i % 3; ++k) batch.push_back(pkt(fmt::format("10.1.{}.{}", i / 100, i % 100).c_str(), 6, 22, 2));
  fed[11] = batch.size();
  count(coll->Packets["ssh-scan"], batch);
  batch.clear();
  for (int i = 0; i < 1100; ++i) batch.push_back(pkt(fmt::format("10.2.{}.{}", i / 200, i % 200).c_str(), 17, 6000));
  fed[13] = batch.size();
  count(coll->Packets["flood"], batch);
  batch.clear();
  for (int i = 1; i <= 70; ++i)
    for (int k = 0; k < 2; ++k) batch.push_back(pkt("10.77.0.1", 17, 7000 + k, 0, 5000 + i, 6000 + i));
  fed[12] = batch.size();
  count(coll->Outgoing["cstl-outgoing-blocked"], batch);
  // Requests: 90 sources with 1 to 4 each, queued before the processor runs.
  auto q = coll->Requests["black"];
  for (int i = 0; i < 90; ++i)
    for (int k = 0; k <= i % 4; ++k) ASSERT_TRUE(q->Push(req(fmt::format("198.51.100.{}", i).c_str(), at(kT0 - 30))));
  fed[14] = q->Size();

  FakeClock clock;
  RecordingSender sender(clock, {});
  std::thread submitter([&] { submitFinalIncidents(*coll, sender, clock); });
  // The submission's first call to the request rule waits before the rule's
  // processor starts, so it is served before any queued request.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  coll->Start();
  submitter.join();

  ASSERT_EQ(sender.calls.size(), 1u);
  EXPECT_EQ(sender.calls[0].method, "EVENTRELAY_LOG");
  json list = json::parse(sender.calls[0].payload);
  std::map<int64_t, uint64_t> sums;
  std::map<int64_t, int> keyIncidents, aggregates;
  std::set<std::string> keys;
  for (const auto& inc : list) {
    const int64_t rule = inc["rule_id"];
    sums[rule] += inc["stats"]["times"].get<uint64_t>();
    // An aggregate has no key: no address (the outgoing rule's template
    // address and no owner ids).
    const bool aggregate = rule == 12 ? inc["uid"] == 0 : inc["attackers_ip"] == "";
    if (aggregate) {
      ++aggregates[rule];
      continue;
    }
    ++keyIncidents[rule];
    EXPECT_TRUE(keys.insert(fmt::format("{} {} {}", rule, inc["attackers_ip"].get<std::string>(), inc["uid"].get<uint64_t>())).second)
        << "a key reported twice: " << inc.dump();
  }
  EXPECT_EQ(sums, fed);
  // The budget shared by the keys each rule holds once its queue is counted
  // (70, 90, 120 and 1000 keys).
  EXPECT_EQ(keyIncidents, (std::map<int64_t, int>{{11, 5}, {12, 3}, {13, 39}, {14, 3}}));
  EXPECT_EQ(aggregates, (std::map<int64_t, int>{{11, 1}, {12, 1}, {13, 1}, {14, 1}}));
  EXPECT_EQ(rec->Lines(), (std::vector<std::string>{"INFO checking if there are incidents to submit...",
                                                    "INFO submitting incidents",
                                                    fmt::format("INFO {} incidents sent", list.size())}));
  // Nothing is left behind.
  for (const auto& [name, rs] : coll->Stats) EXPECT_EQ(rs->Len(), 0) << name;
  sender.calls.clear();
  submitIncidents(*coll, sender, clock);
  EXPECT_TRUE(sender.calls.empty());
  coll->Close();
}

// At stop a time-out is not tried again (the service manager's stop timeout
// would not leave room for a second time-out and the wait before it).
TEST(SubmitFinalIncidents, ATimeoutIsNotRetried) {
  FakeTime ft;
  auto rec = recordLog();
  auto coll = NewStatsCollector({{"ssh-scan", {11, 3, "SSH scan"}}});
  coll->Start();
  count(coll->Packets["ssh-scan"], {pkt("192.0.2.1", 17, 53), pkt("192.0.2.2", 17, 53)});
  FakeClock clock;
  RecordingSender sender(clock, {Error::New("context deadline exceeded", ErrorKind::kTimeout)});
  Signal done;
  std::thread submitter([&] {
    submitFinalIncidents(*coll, sender, clock);
    done.Raise();
  });
  const bool ended = done.WaitFor(std::chrono::seconds(5));
  if (!ended) clock.Advance(kSendRetryWait);  // release a submission that waits to try again
  submitter.join();
  EXPECT_TRUE(ended) << "the submission waited to try again";
  EXPECT_EQ(sender.calls.size(), 1u);
  EXPECT_TRUE(clock.SleepHistory().empty());
  EXPECT_EQ(rec->Lines(), (std::vector<std::string>{"INFO checking if there are incidents to submit...",
                                                    "INFO submitting incidents",
                                                    "ERROR error sending incident list: context deadline exceeded",
                                                    "WARN 2 incidents aren't sent",
                                                    "INFO keeping the incident list for the next submission (1 lists waiting)"}));
  coll->Close();
}

// The whole road from the rule queues to a record of a gateway queue file,
// with the real gateway writer and real files.
TEST(SubmitIncidents, IntoAGatewayQueueFile) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("stats_gw_{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::setenv("FGW_FS_BASE_DIR", dir.c_str(), 1);
  ::unsetenv("FGW_FS_RETENTION_SIZE");
  ::unsetenv("FGW_FS_RETENTION_TIME_SEC");
  auto rec = recordLog();
  auto w = api::newFgwWriter(dir.string(), "");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  api::fgwWriter& writer = **w;
  ASSERT_FALSE(writer.Start());

  auto coll = NewStatsCollector({{"ssh-scan", {11, 3, "SSH scan"}}, {"reqwarden_black", {14, 1, "Blacklisted"}}});
  coll->Start();
  for (int i = 0; i < 5; ++i) count(coll->Packets["ssh-scan"], {pkt(i < 3 ? "192.0.2.1" : "2001:db8::7", 6, 22, 2)});
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(coll->Requests["black"]->Push(req("198.51.100.9", SystemClock().Now())));
  while (coll->Requests["black"]->Size() > 0) std::this_thread::yield();
  submitIncidents(*coll, writer);
  coll->Close();
  ASSERT_FALSE(writer.Stop());
  auto lines = rec->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO 3 incidents sent"), lines.end());

  std::vector<std::string> records;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.rfind("castellan-eventrelay.castellan_gw.EVENTRELAY_LOG.", 0), 0u) << name;
    auto q = fgw::ParseFQueueName(dir.string(), name);
    ASSERT_TRUE(q.ok()) << q.error().Message();
    auto r = q->OpenRead(OsFs());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::string data;
    for (;;) {
      auto more = fgw::ReadRecord(*r->file, data);
      ASSERT_TRUE(more.ok()) << more.error().Message();
      if (!*more) break;
      records.push_back(data);
    }
  }
  ASSERT_EQ(records.size(), 1u);
  std::map<std::string, int> times;
  for (const auto& inc : json::parse(records[0])) times[inc["attackers_ip"]] = inc["stats"]["times"];
  EXPECT_EQ(times, (std::map<std::string, int>{{"192.0.2.1", 3}, {"2001:db8::/64", 2}, {"198.51.100.9", 4}}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace evr::stats
