/*
 * Checks how counted packets and requests become incidents: key texts, JSON form, the bounded
 * table and report book, report order, expiry, the aggregate and the last report. The rule tests
 * install a FakeTime, feed a rule through InRule or ReqRule, move the clock with setNow where time
 * matters, and compare what Incidents returns. Packets are counted on the feeding thread, while
 * requests need a thread running Processor, so that helper waits until the queue has been counted.
 * Several tests rely on conservation: key incidents and aggregate together must add up to what was
 * fed.
 */
#include "stats/incident.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "stats/processors.h"
#include "stats/stats_testutil.h"

namespace evr::stats {
namespace {

using namespace testutil;

// Bit values from the TCP header's flags. In the nine flag counters SYN is counted at index 7,
// which the tests below read.
constexpr uint16_t SYN = 2, ACK = 16;

// The fields a rule copies into its incidents. BlockMethod is left empty here, yet the rules'
// incidents carry "iptables" or "reqwarden", so the rule constructors fill it in.
Incident tmplFor(const char* reason, int64_t id) {
  Incident t;
  t.BlockScope = "server";
  t.Reason = reason;
  t.RuleID = id;
  return t;
}

// A packet rule fed as the listener's receiving thread feeds it: one batch
// between Begin and End, dated by the clock at Begin.
struct InRule {
  std::shared_ptr<PacketRuleStats> p;
  template <class Make>
  explicit InRule(Make make, int limit = 1000) : p(make(limit, tmplFor("rule", 7))) {}
  // AnsweredUntilClose has already closed its rule when this runs, so Close has to accept a second
  // call.
  ~InRule() { p->Close(); }
  void feed(const std::vector<nflog::Packet>& batch) {
    nflog::PacketSink& sink = *p;
    sink.Begin();
    for (const auto& e : batch) sink.Count(e);
    sink.End();
  }
};

// A request processor with a real thread running its loop.
template <class Q, class P>
struct Running {
  std::shared_ptr<Q> q = std::make_shared<Q>(1000);
  std::unique_ptr<P> p;
  // Declared last because members are built in this order: q and p must exist before the thread
  // calls Processor on p.
  std::thread t;
  template <class Make>
  explicit Running(Make make, int limit = 1000) : p(make(limit, q, tmplFor("rule", 7))), t([this] { p->Processor(); }) {}
  // Close makes Processor return, so it has to come before join, which would otherwise wait
  // forever. Both must happen before the members go, since destroying a thread that is still
  // joinable ends the program.
  ~Running() {
    p->Close();
    t.join();
  }
  template <class E>
  void feed(const std::vector<E>& events) {
    for (const auto& e : events) ASSERT_TRUE(q->Push(e));
    // A request is served only between batches: once the queue is empty, a
    // Len call returns only after the batch holding the last event has been
    // counted, so the test may move the clock afterwards.
    while (q->Size() > 0) std::this_thread::yield();
    (void)p->Len();
  }
};
using ReqRule = Running<reqwarden::RequestQueue, RequestRuleStats>;

std::vector<std::string> ips(const std::vector<Incident>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.AttackersIP);
  return out;
}

TEST(To64Network, KeyTexts) {
  // Built by hand to get lengths directly: four has length 4, and bad has length 7, which is
  // neither an IPv4 nor an IPv6 length and so must give the nil key.
  IPAddr four;
  four.len = 4;
  four.b = {192, 0, 2, 7};
  IPAddr bad;
  bad.len = 7;
  struct Case {
    IPAddr in;
    const char* want;
  } cases[] = {
      {IPAddr::Parse("192.0.2.7"), "192.0.2.7"},
      {four, "192.0.2.7"},
      {IPAddr::Parse("2001:db8:0:5:1:2:3:4"), "2001:db8:0:5::/64"},
      {IPAddr::Parse("2001:db8::1"), "2001:db8::/64"},
      {IPAddr::Parse("2001:0:0:1:ffff::1"), "2001:0:0:1::/64"},
      {IPAddr::Parse("fe80::1"), "fe80::/64"},
      {IPAddr::Parse("::1"), "::/64"},
      {IPAddr::Parse("::"), "::/64"},
      {IPAddr(), "<nil>"},
      {bad, "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(to64network(c.in), c.want) << c.want;
}

TEST(EventKey, EqualExactlyWhenTheirTextsAre) {
  const char* addrs[] = {"192.0.2.7", "192.0.2.8", "2001:db8:0:5::1", "2001:db8:0:5:ffff::", "2001:db8:0:6::1",
                         "::ffff:192.0.2.7", "::c000:207", "0.0.0.0", "::"};
  for (const char* x : addrs) {
    for (const char* y : addrs) {
      IPAddr a = IPAddr::Parse(x), b = IPAddr::Parse(y);
      EXPECT_EQ(ipKey(a) == ipKey(b), to64network(a) == to64network(b)) << x << " " << y;
    }
  }
  // Both keys hold zeros in a and b, so the kind alone keeps an unusable address apart from owner
  // 0/0.
  EXPECT_FALSE(ipKey(IPAddr()) == uidGIDKey(0, 0));
  EXPECT_FALSE(uidGIDKey(1, 2) == uidGIDKey(2, 1));
}

TEST(Incident, JSONHasAllNineKeysInOrder) {
  FakeTime ft;
  Incident tmpl = tmplFor("Port scan <ssh>", 1042);
  tmpl.BlockMethod = kBlockMethodIptables;
  EXPECT_EQ(tmpl.MarshalJSON(),
            R"({"attackers_ip":"","block_method":"iptables","block_scope":"server","reason":"Port scan \u003cssh\u003e","timestamp":0,"rule_id":1042,"uid":0,"gid":0,"stats":null})");

  Incident inc = tmpl;
  uidGIDKey(1000, 1001).FillIncident(inc);
  // FillIncident leaves the address alone for owner ids, so it is set separately here, and the
  // expected JSON shows it beside uid 1000 and gid 1001.
  inc.AttackersIP = kOutgoingAttackersIP;
  inc.Timestamp = kT0;
  RequestStats rs = newRequestStats(statsTime::Local(at(kT0)));
  rs.Process(req("192.0.2.7", at(kT0)));
  inc.Stats = rs;
  EXPECT_EQ(incidentsJSON({inc, tmpl}),
            R"([{"attackers_ip":"127.0.0.1","block_method":"iptables","block_scope":"server","reason":"Port scan \u003cssh\u003e","timestamp":1700000000,"rule_id":1042,"uid":1000,"gid":1001,"stats":{"times":1,"cevr_first_seen":1700000000}},)"
            R"({"attackers_ip":"","block_method":"iptables","block_scope":"server","reason":"Port scan \u003cssh\u003e","timestamp":0,"rule_id":1042,"uid":0,"gid":0,"stats":null}])");
  EXPECT_EQ(incidentsJSON({}), "[]");
}

// Random operations against std::map: probe chains must survive deletions
// and clearing.
TEST(LimitedMap, MatchesAModelUnderRandomOperations) {
  for (int limit : {1, 7, 64, 1000}) {
    limitedMap<uint64_t> m(limit);
    std::map<std::pair<uint64_t, int>, uint64_t> model;
    std::mt19937_64 rng(limit);
    for (int op = 0; op < 20000; ++op) {
      // Owner ids come from a range three times the limit and addresses from 2048 values, so the
      // small tables fill up and keys also repeat. Both kinds share one table.
      eventKey k = (rng() & 1) ? uidGIDKey(rng() % (3 * limit), 0) : ipKey(IPAddr::Parse(fmt::format("10.0.{}.{}", rng() % 8, rng() % 256)));
      // Leaving b out of the model's key is enough because b is 0 for both kinds of key made here.
      auto mk = std::make_pair(k.a, int(k.kind));
      if (rng() % 2000 == 0) {  // now and then everything goes at once
        m.Clear();
        model.clear();
      }
      switch (rng() % 3) {
        case 0: {
          // Add must refuse a key that is already there as well as a new key at the limit. The
          // model keeps its old value on a refusal, so an Add that overwrote would show up in a
          // later lookup.
          bool want = !model.count(mk) && int(model.size()) < limit;
          ASSERT_EQ(m.Add(k, op), want);
          if (want) model[mk] = op;
          break;
        }
        case 1:
          ASSERT_EQ(m.Delete(k), model.erase(mk) == 1);
          break;
        default: {
          uint64_t* v = m.TryGet(k);
          ASSERT_EQ(v != nullptr, model.count(mk) == 1);
          if (v) {
            ASSERT_EQ(*v, model[mk]);
          }
        }
      }
      ASSERT_EQ(m.Len(), int(model.size()));
    }
    size_t seen = 0;
    m.Iterate([&](const eventKey& k, uint64_t& v) {
      ++seen;
      // at throws for a key the model lacks, and the count below catches entries that Iterate
      // skipped.
      EXPECT_EQ(model.at({k.a, int(k.kind)}), v);
    });
    EXPECT_EQ(seen, model.size());
  }
}

TEST(SentBook, ForgetsOldestFirstAndAfterADay) {
  sentBook b(64);
  for (uint64_t i = 0; i < 64; ++i) b.Set(uidGIDKey(i, 0), 1000 + i);
  b.Set(uidGIDKey(7, 0), 5000);  // update, not a new entry
  EXPECT_EQ(b.Len(), 64);
  // The book holds 64 keys and none is a day old, so eight are evicted: keys 0 to 6 and key 8. Key
  // 7 is spared because its update moved it from 1007 to 5000.
  b.Set(uidGIDKey(100, 0), 6000);  // full: the oldest eighth goes
  EXPECT_LE(b.Len(), 64);
  EXPECT_EQ(b.Get(uidGIDKey(0, 0)), 0u);
  EXPECT_EQ(b.Get(uidGIDKey(7, 0)), 5000u);
  EXPECT_EQ(b.Get(uidGIDKey(63, 0)), 1063u);
  EXPECT_EQ(b.Get(uidGIDKey(100, 0)), 6000u);
  b.Prune(5000 + sentBook::kMaxAgeSeconds);  // exactly a day: kept
  EXPECT_EQ(b.Get(uidGIDKey(7, 0)), 5000u);
  // 1063 + 86400 is below the time given to Prune, 5000 + 86400, so key 63 goes, while key 7 sits
  // exactly on the edge.
  EXPECT_EQ(b.Get(uidGIDKey(63, 0)), 0u);
  b.Prune(6001 + sentBook::kMaxAgeSeconds);
  EXPECT_EQ(b.Len(), 0);
}

TEST(IncidentBuilder, PriorityNeverReportedFirstThenOldestReportThenCount) {
  FakeTime ft;
  incidentBuilder<PacketStats> b(tmplFor("r", 1), 1000);
  // Puts a record with the given number of packets straight into the table, which leaves the
  // report book untouched.
  auto add = [&](const char* ip, int count) {
    PacketStats s = newPacketStats();
    for (int i = 0; i < count; ++i) s.Process(pkt(ip, 17, 53));
    ASSERT_TRUE(b.events.Add(ipKey(IPAddr::Parse(ip)), s));
  };
  add("192.0.2.1", 5);   // A
  add("192.0.2.2", 50);  // B
  add("192.0.2.3", 7);   // C
  // B has by far the highest count but was reported an hour ago, so it must wait behind C (7) and
  // A (5), which have no report.
  b.lastSent.Set(ipKey(IPAddr::Parse("192.0.2.2")), kT0 - 3600);
  auto got = b.buildIncidents(2, at(kT0));
  EXPECT_EQ(ips(got), (std::vector<std::string>{"192.0.2.3", "192.0.2.1"}));
  EXPECT_EQ(b.events.Len(), 1);
  EXPECT_NE(b.events.TryGet(ipKey(IPAddr::Parse("192.0.2.2"))), nullptr);

  // Older reports before newer ones; the report just made goes last.
  add("192.0.2.1", 100);
  add("192.0.2.4", 1);
  add("192.0.2.5", 1);
  b.lastSent.Set(ipKey(IPAddr::Parse("192.0.2.5")), kT0 - 7200);
  // The expected order is .4 (no report), .5 (two hours ago), .2 (one hour ago), .1 (reported by
  // the call above). The count of 100 does not help .1, as counts decide only between equal report
  // times.
  got = b.buildIncidents(10, at(kT0 + 60));
  EXPECT_EQ(ips(got), (std::vector<std::string>{"192.0.2.4", "192.0.2.5", "192.0.2.2", "192.0.2.1"}));
  EXPECT_EQ(b.events.Len(), 0);
  for (int n : {0, -3}) EXPECT_TRUE(b.buildIncidents(n, at(kT0)).empty());
}

TEST(PacketRuleStats, ReportedKeysStartAfreshAndQueueBehindNewOnes) {
  FakeTime ft;
  InRule r(NewInPacketRuleStats);
  r.feed(std::vector<nflog::Packet>{pkt("192.0.2.1", 6, 22, SYN), pkt("192.0.2.1", 6, 22, SYN)});
  setNow(at(kT0 + 60));
  auto first = r.p->Incidents(1);
  ASSERT_EQ(first.size(), 1u);
  // The incident is taken at kT0 + 60 but carries 1700000000, the time of the last packet, not of
  // the report.
  EXPECT_EQ(first[0].MarshalJSON(),
            R"({"attackers_ip":"192.0.2.1","block_method":"iptables","block_scope":"server","reason":"rule","timestamp":1700000000,"rule_id":7,"uid":0,"gid":0,"stats":{"times":2,"iptables_tcp_pckts":2,"iptables_udp_pckts":0,"iptables_other_proto_pckts":0,"iptables_unknown_proto_pckts":0,"iptables_tcp_flags":[0,0,0,0,0,0,0,2,0],"iptables_ports":[22],"cevr_first_seen":1700000000}})");
  EXPECT_EQ(r.p->Len(), 0);

  // The clock now stands at kT0 + 60. The key reported before gets three packets and the new key
  // one, so report history and count pull in opposite directions.
  r.feed(std::vector<nflog::Packet>{pkt("192.0.2.1", 6, 22), pkt("192.0.2.1", 6, 22), pkt("192.0.2.1", 6, 22),
                                    pkt("192.0.2.9", 17, 53)});
  EXPECT_EQ(r.p->Len(), 2);
  setNow(at(kT0 + 120));
  auto second = r.p->Incidents(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].AttackersIP, "192.0.2.9");
  auto third = r.p->Incidents(1);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].AttackersIP, "192.0.2.1");
  EXPECT_EQ(std::get<PacketStats>(third[0].Stats).CountTotal(), 3u);  // counts since the last report
  // The record was made anew after the first report, so its first-seen time is that of the second
  // batch, not kT0.
  EXPECT_EQ(std::get<PacketStats>(third[0].Stats).FirstSeen.time, at(kT0 + 60));
}

TEST(PacketRuleStats, ExpiryAfterMoreThanTenMinutesIdle) {
  struct Case {
    std::chrono::seconds idle;
    // The two cases sit on either side of the limit: a record idle for exactly 600 seconds stays,
    // one idle for 601 is folded away.
    bool expired;
  } cases[] = {{std::chrono::seconds(600), false}, {std::chrono::seconds(601), true}};
  for (const auto& c : cases) {
    FakeTime ft;
    InRule r(NewInPacketRuleStats);
    r.feed(std::vector<nflog::Packet>{pkt("192.0.2.1", 6, 22, SYN), pkt("192.0.2.2", 17, 53)});
    setNow(at(kT0) + c.idle);
    // n = 0: no key incident, but expiry and the aggregate still happen.
    auto got = r.p->Incidents(0);
    EXPECT_EQ(r.p->Len(), c.expired ? 0 : 2) << c.idle.count();
    ASSERT_EQ(got.size(), c.expired ? 1u : 0u) << c.idle.count();
    if (c.expired) {
      EXPECT_EQ(got[0].AttackersIP, "");
      // Unlike a key incident, the aggregate is dated by the moment of the report.
      EXPECT_EQ(got[0].Timestamp, kT0 + c.idle.count());
      const auto& agg = std::get<PacketStats>(got[0].Stats);
      EXPECT_EQ(agg.CountTotal(), 2u);
      // One packet went to port 22 and one to 53 under different keys, so both ports appearing
      // here shows that the two records were merged.
      EXPECT_EQ(formatPorts(agg.DestinationPorts), "{22,53}");
      EXPECT_EQ(agg.TCPFlags[7], 1u);
      EXPECT_TRUE(r.p->Incidents(5).empty());  // aggregate starts afresh
    }
  }
}

TEST(PacketRuleStats, FullTableSendsNewKeysToTheAggregate) {
  struct Case {
    const char* name;
    decltype(&NewInPacketRuleStats) make;
    const char* aggregateIP;
  } cases[] = {{"incoming", NewInPacketRuleStats, ""}, {"outgoing", NewOutPacketRuleStats, "127.0.0.1"}};
  for (const auto& c : cases) {
    FakeTime ft;
    InRule r(c.make, 3);
    std::vector<nflog::Packet> ps;
    // The number i serves as last address byte, uid and gid, so the four packets make four
    // different keys whether the rule groups by source or by owner.
    for (int i = 1; i <= 4; ++i) ps.push_back(pkt(fmt::format("192.0.2.{}", i).c_str(), 17, 53, 0, i, i));
    // The fourth key found the table of three full. A second packet for it must go to the
    // aggregate too, which gives a total of 2 and the ports 53 and 80.
    ps.push_back(pkt("192.0.2.4", 6, 80, ACK, 4, 4));
    r.feed(ps);
    EXPECT_EQ(r.p->Len(), 3) << c.name;
    setNow(at(kT0 + 30));
    auto got = r.p->Incidents(10);
    ASSERT_EQ(got.size(), 4u) << c.name;
    const Incident& agg = got.back();
    EXPECT_EQ(agg.AttackersIP, c.aggregateIP) << c.name;
    EXPECT_EQ(agg.UID, 0u);
    EXPECT_EQ(agg.GID, 0u);
    EXPECT_EQ(agg.Timestamp, kT0 + 30);
    EXPECT_EQ(agg.BlockMethod, "iptables");
    EXPECT_EQ(std::get<PacketStats>(agg.Stats).CountTotal(), 2u) << c.name;
    EXPECT_EQ(formatPorts(std::get<PacketStats>(agg.Stats).DestinationPorts), "{53,80}");
  }
}

// Count holds packets back for a few more before counting them: whatever the
// batch sizes, repeats and a table that fills up mid-batch, the result is the
// one of counting each packet on its own, in order.
TEST(PacketRuleStats, BatchedCountingEqualsCountingOneByOne) {
  FakeTime ft;
  std::mt19937 rng(11);
  for (auto make : {NewInPacketRuleStats, NewOutPacketRuleStats}) {
    InRule batched(make, 25), single(make, 25);
    for (int round = 0; round < 200; ++round) {
      std::vector<nflog::Packet> batch(rng() % 30 + 1);
      for (auto& p : batch) {
        // 40 sources give 40 incoming keys, and src % 7 with src % 5 gives 35 different owner
        // pairs, so both kinds of rule overflow the limit of 25.
        const uint32_t src = rng() % 40;
        p = pkt(fmt::format("198.51.{}.{}", src % 3, src).c_str(), rng() % 2 ? 6 : 17, 1000 + rng() % 50,
                rng() % 2 ? SYN : ACK, src % 7, src % 5);
      }
      batched.feed(batch);
      // The fake clock stands still during a round, so nowFn returns the same time that Begin gave
      // the batch.
      for (const auto& p : batch) single.p->process(p, nowFn());
      if (round % 50 == 49) {
        setNow(nowFn() + std::chrono::seconds(30));
        auto a = batched.p->Incidents(10), b = single.p->Incidents(10);
        ASSERT_EQ(a.size(), b.size()) << round;
        // Comparing by position checks the order as well, including ties, which come out alike
        // only if both tables hold their keys in the same order.
        for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].MarshalJSON(), b[i].MarshalJSON()) << round << " #" << i;
      }
    }
    EXPECT_EQ(batched.p->Len(), single.p->Len());
  }
}

TEST(PacketRuleStats, KeysByNetworkAndByOwner) {
  FakeTime ft;
  {
    InRule r(NewInPacketRuleStats);
    // The first two sources differ only in their last 64 bits and share a key, and the mapped
    // address counts as IPv4, so four packets make three keys.
    r.feed(std::vector<nflog::Packet>{pkt("2001:db8:0:5::1", 6, 22, SYN), pkt("2001:db8:0:5:abcd::9", 6, 23, SYN),
                                      pkt("2001:db8:0:6::1", 6, 22, SYN), pkt("::ffff:198.51.100.4", 17, 53)});
    EXPECT_EQ(r.p->Len(), 3);
    auto got = r.p->Incidents(10);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].AttackersIP, "2001:db8:0:5::/64");
    EXPECT_EQ(formatPorts(std::get<PacketStats>(got[0].Stats).DestinationPorts), "{22-23}");
    std::vector<std::string> rest = {got[1].AttackersIP, got[2].AttackersIP};
    // These two keys tie on report time and count, and the ranking promises no order between
    // equals, so they are sorted before the comparison.
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"198.51.100.4", "2001:db8:0:6::/64"}));
  }
  {
    InRule r(NewOutPacketRuleStats);
    // The first two packets differ in address, protocol and port but share owner 1000/100, so an
    // outgoing rule must count them under one key.
    r.feed(std::vector<nflog::Packet>{pkt("192.0.2.1", 6, 443, SYN, 1000, 100), pkt("2001:db8::1", 17, 53, 0, 1000, 100),
                                      pkt("192.0.2.1", 6, 443, SYN, 0, 0)});
    EXPECT_EQ(r.p->Len(), 2);
    auto got = r.p->Incidents(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].AttackersIP, "127.0.0.1");
    EXPECT_EQ(got[0].UID, 1000u);
    EXPECT_EQ(got[0].GID, 100u);
    EXPECT_EQ(std::get<PacketStats>(got[0].Stats).CountTotal(), 2u);
  }
}

TEST(PacketRuleStats, AnsweredUntilClose) {
  FakeTime ft;
  InRule r(NewInPacketRuleStats);
  r.feed({pkt("192.0.2.1", 17, 53)});
  EXPECT_EQ(r.p->Len(), 1);
  EXPECT_EQ(r.p->Incidents(-1).size(), 0u);  // a negative share: no key incidents
  EXPECT_EQ(r.p->Incidents(1).size(), 1u);
  r.feed({pkt("192.0.2.2", 17, 53)});
  r.p->Close();
  // After Close callers get empty answers; a late batch changes nothing.
  EXPECT_EQ(r.p->Len(), 0);
  EXPECT_TRUE(r.p->Incidents(5).empty());
  r.feed({pkt("192.0.2.3", 17, 53)});
  EXPECT_EQ(r.p->Len(), 0);
}

// The receiving thread counts while the submitter takes incidents from
// another thread: every packet shows up exactly once, in a key incident, in
// the aggregate or still in the table (and the sanitizer run sees no race).
TEST(PacketRuleStats, CountingAndIncidentRequestsFromTwoThreads) {
  FakeTime ft;
  InRule r(NewInPacketRuleStats, 50);
  constexpr int kBatches = 2000, kPerBatch = 20;
  // Atomic because the receiver sets it while the main loop reads it. The reported total needs no
  // such care, as only the main thread touches it.
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<nflog::Packet> batch;
      // 20 addresses in each of 7 networks make 140 keys for a table of 50, so packets can reach
      // the aggregate as well as the table.
      for (int i = 0; i < kPerBatch; ++i) batch.push_back(pkt(fmt::format("10.0.{}.{}", b % 7, i * 3 % 200).c_str(), 17, 53));
      r.feed(batch);
    }
    done = true;
  });
  uint64_t reported = 0;
  auto take = [&](int n) {
    for (const Incident& inc : r.p->Incidents(n)) reported += std::get<PacketStats>(inc.Stats).CountTotal();
  };
  while (!done) {
    (void)r.p->Len();
    take(5);
  }
  receiver.join();
  while (r.p->Len() > 0) take(1000);
  // The loop above does not run if the table is already empty, yet the aggregate may still hold
  // packets; a call with 0 collects them.
  take(0);
  EXPECT_EQ(reported, uint64_t(kBatches) * kPerBatch);
}

TEST(RequestRuleStats, ClosedQueueStillAnsweredUntilClose) {
  FakeTime ft;
  auto q = std::make_shared<reqwarden::RequestQueue>(1000);
  auto p = NewRequestRuleStats(1000, q, tmplFor("r", 1));
  std::thread t([&] { p->Processor(); });
  ASSERT_TRUE(q->Push(req("192.0.2.1", at(kT0))));
  // Closing the queue is not closing the rule: the request already pushed must still be counted,
  // and calls must still be answered.
  q->Close();
  while (!q->Drained()) std::this_thread::yield();
  EXPECT_EQ(p->Len(), 1);
  EXPECT_EQ(p->Incidents(-1).size(), 0u);
  EXPECT_EQ(p->Incidents(1).size(), 1u);
  p->Close();
  t.join();
  // After Close callers get empty answers instead of waiting forever.
  EXPECT_EQ(p->Len(), 0);
  EXPECT_TRUE(p->Incidents(5).empty());
}

// A request's time is the sender's word: one stamped near the end of the
// clock's range must neither overflow the idle check nor count as idle.
TEST(RequestRuleStats, RequestTimeNearTheClocksCeilingIsNotIdle) {
  FakeTime ft;
  ReqRule r(NewRequestRuleStats);
  // One second below the maximum, so adding the ten idle minutes to this time would overflow.
  const SysTime far = SysTime::max() - std::chrono::seconds(1);
  r.feed(std::vector<reqwarden::Request>{req("192.0.2.7", far), req("192.0.2.8", at(kT0 - 3600))});
  setNow(at(kT0));
  auto got = r.p->Incidents(0);  // expiry only
  EXPECT_EQ(r.p->Len(), 1);
  ASSERT_EQ(got.size(), 1u);  // the hour-old key went to the aggregate
  EXPECT_EQ(std::get<RequestStats>(got[0].Stats).Total, 1u);
  auto rest = r.p->Incidents(5);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].AttackersIP, "192.0.2.7");
}

TEST(RequestRuleStats, KeysRecordsAndAggregate) {
  FakeTime ft;
  ReqRule r(NewRequestRuleStats, 2);
  r.feed(std::vector<reqwarden::Request>{
      req("192.0.2.7", at(kT0 - 20), 3600), req("192.0.2.7", at(kT0 - 10), 3600), req("not-an-ip", at(kT0 - 5)),
      req("2001:db8:1:2::5", at(kT0 - 5)), req("2001:db8:1:2::6", at(kT0 - 4))});
  EXPECT_EQ(r.p->Len(), 2);
  auto got = r.p->Incidents(5);
  ASSERT_EQ(got.size(), 3u);
  std::map<std::string, std::string> byIP;
  for (const auto& i : got) {
    EXPECT_EQ(i.BlockMethod, "reqwarden");
    byIP[i.AttackersIP] = i.MarshalJSON();
  }
  EXPECT_EQ(byIP["192.0.2.7"],
            R"({"attackers_ip":"192.0.2.7","block_method":"reqwarden","block_scope":"server","reason":"rule","timestamp":1699999990,"rule_id":7,"uid":0,"gid":0,"stats":{"times":2,"cevr_first_seen":1699999980}})");
  EXPECT_EQ(byIP["<nil>"],
            R"({"attackers_ip":"\u003cnil\u003e","block_method":"reqwarden","block_scope":"server","reason":"rule","timestamp":1699999995,"rule_id":7,"uid":0,"gid":0,"stats":{"times":1,"cevr_first_seen":1699999995}})");
  // The aggregate's first-seen time is kT0, although its requests are dated kT0 - 5 and kT0 - 4:
  // it comes from the aggregate itself, not from the requests in it.
  EXPECT_EQ(byIP[""],
            R"({"attackers_ip":"","block_method":"reqwarden","block_scope":"server","reason":"rule","timestamp":1700000000,"rule_id":7,"uid":0,"gid":0,"stats":{"times":2,"cevr_first_seen":1700000000}})");
  EXPECT_EQ(std::get<RequestStats>(got[0].Stats).FirstSeen.local, false);
}

// The last report before exit takes a rule's share of key incidents and
// folds every other key into the aggregate: each counted event is in exactly
// one incident, and the table is left empty.
TEST(FinalIncidents, KeysBeyondTheShareGoToTheAggregate) {
  constexpr int kLimit = 10, kKeys = 14;  // 4 keys find the table full
  // Events, TCP packets, UDP packets, SYN flags.
  using Totals = std::array<uint64_t, 4>;
  auto add = [](Totals& t, const PacketStats& s) {
    t[0] += s.CountTotal(), t[1] += s.TCPWithFlags + s.TCPWithoutFlags, t[2] += s.UDP, t[3] += s.TCPFlags[7];
  };
  for (int n : {-2, 0, 4, kLimit, 100}) {
    SCOPED_TRACE(n);
    // A negative share means no key incidents, and a share of 100 cannot yield more than the ten
    // keys the table holds.
    const size_t keyIncidents = static_cast<size_t>(std::clamp(n, 0, kLimit));
    FakeTime ft;
    // Key k gets k events; a packet key's are half TCP SYN, half UDP.
    for (auto make : {NewInPacketRuleStats, NewOutPacketRuleStats}) {
      InRule r(make, kLimit);
      Totals fed{};
      for (int k = 1; k <= kKeys; ++k) {
        std::vector<nflog::Packet> batch;
        for (int i = 0; i < k; ++i) {
          // Even i is a TCP SYN and odd i is UDP, so key 3 gets two SYNs and one UDP packet. The
          // next line keeps the expected totals by the same rule.
          batch.push_back(pkt(fmt::format("192.0.2.{}", k).c_str(), i % 2 ? 17 : 6, 22, i % 2 ? 0 : SYN, k, k));
          fed[0]++, fed[i % 2 ? 2 : 1]++, fed[3] += i % 2 ? 0 : 1;
        }
        r.feed(batch);
      }
      setNow(at(kT0 + 5));
      std::vector<Incident> got = r.p->FinalIncidents(n);
      // The extra incident is the aggregate, present for every n because keys 11 to 14 found the
      // table full and left 11 + 12 + 13 + 14 = 50 events in it.
      ASSERT_EQ(got.size(), keyIncidents + 1);
      Totals sum{};
      std::set<std::string> keys;
      for (size_t i = 0; i < got.size(); ++i) {
        add(sum, std::get<PacketStats>(got[i].Stats));
        if (i < keyIncidents) {
          // Outgoing incidents share one address and incoming ones share uid 0, so only the two
          // joined together identify a key in both kinds of rule.
          EXPECT_TRUE(keys.insert(got[i].AttackersIP + fmt::format("/{}", got[i].UID)).second);
        }
      }
      EXPECT_EQ(sum, fed);
      const Incident& agg = got.back();
      EXPECT_EQ(agg.AttackersIP, make == NewOutPacketRuleStats ? "127.0.0.1" : "");
      EXPECT_EQ(agg.UID, 0u);
      EXPECT_EQ(agg.Timestamp, kT0 + 5);
      EXPECT_EQ(r.p->Len(), 0);
      EXPECT_TRUE(r.p->Incidents(50).empty());
    }
    {
      ReqRule r(NewRequestRuleStats, kLimit);
      std::vector<reqwarden::Request> rs;
      for (int k = 1; k <= kKeys; ++k)
        for (int i = 0; i < k; ++i) rs.push_back(req(fmt::format("198.51.100.{}", k).c_str(), at(kT0 - 60)));
      r.feed(rs);
      std::vector<Incident> got = r.p->FinalIncidents(n);
      ASSERT_EQ(got.size(), keyIncidents + 1);
      uint64_t sum = 0;
      for (const Incident& i : got) sum += std::get<RequestStats>(i.Stats).Total;
      EXPECT_EQ(sum, rs.size());
      EXPECT_EQ(got.back().AttackersIP, "");
      EXPECT_EQ(r.p->Len(), 0);
      EXPECT_TRUE(r.p->Incidents(50).empty());
    }
  }
}

// The last report counts every request waiting in the rule's queue first,
// though the processor serves calls ahead of its queue: here each call is
// waiting before the processor starts, so it is served before any request.
TEST(RequestRuleStats, LastReportCountsWhatIsQueued) {
  FakeTime ft;
  for (bool drainFirst : {true, false}) {
    SCOPED_TRACE(drainFirst);
    auto q = std::make_shared<reqwarden::RequestQueue>(1000);
    auto p = NewRequestRuleStats(1000, q, tmplFor("r", 1));
    // The 1000 requests spread evenly over 200 addresses, five each. All are pushed before the
    // processor exists, so none has been counted when the calls arrive.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q->Push(req(fmt::format("192.0.2.{}", i % 200).c_str(), at(kT0))));
    int keys = -1;
    std::vector<Incident> got;
    std::thread caller([&] {
      if (drainFirst) keys = p->Drain();
      got = p->FinalIncidents(5);
    });
    // Gives the caller thread time to be waiting in its call before the processor starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread proc([&] { p->Processor(); });
    // keys and got are written by the caller thread, so they may be read only after this join.
    caller.join();
    if (drainFirst) {
      EXPECT_EQ(keys, 200);
    }
    // Five key incidents of five requests each, and the aggregate with the other 195 keys and
    // their 975 requests.
    EXPECT_EQ(got.size(), 6u);
    uint64_t total = 0;
    for (const Incident& i : got) total += std::get<RequestStats>(i.Stats).Total;
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(q->Size(), 0u);
    p->Close();
    proc.join();
    // After Close it answers at once.
    EXPECT_EQ(p->Drain(), 0);
    EXPECT_TRUE(p->FinalIncidents(5).empty());
  }
}

// Over two simulated days with a stream of distinct sources, the table and
// the report book stay within their bounds.
TEST(PacketRuleStats, StateStaysBoundedOverALongRun) {
  FakeTime ft;
  // Used directly on one thread, with the time passed in, so no batch or processor is involved.
  PacketRuleStats p(100, tmplFor("r", 1), &inPacketEventKey);
  uint32_t src = 0;
  for (int minute = 0; minute < 2 * 24 * 60; ++minute) {
    SysTime now = at(kT0 + minute * 60);
    setNow(now);
    // 300 sources a minute over 2880 minutes make 864000, which fits in the 24 bits of src used
    // below, so no address comes twice.
    for (int i = 0; i < 300; ++i, ++src) {
      nflog::Packet pk;
      uint8_t b[4] = {10, uint8_t(src >> 16), uint8_t(src >> 8), uint8_t(src)};
      pk.Source = IPAddr::FromV4(b);
      pk.Protocol = 17;
      p.process(pk, now);
    }
    auto got = p.incidents(50, now);
    ASSERT_LE(got.size(), 51u);
    // The report book is made for twice the table's limit, here 200, and the 50 keys reported each
    // minute would pass that within five minutes if nothing were evicted.
    ASSERT_LE(p.builder().lastSent.Len(), 200);
    ASSERT_LE(p.events().Len(), 100);
  }
}

}  // namespace
}  // namespace evr::stats
