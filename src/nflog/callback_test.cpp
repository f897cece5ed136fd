#include "nflog/callback.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "logger/line_recorder.h"
#include "logger/logger.h"
#include "nflog/sink_testutil.h"

namespace evr::nflog {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes v4syn(std::array<uint8_t, 4> src, uint16_t dport) {
  Bytes b(40, 0);
  b[0] = 0x45;
  b[9] = 6;
  std::copy(src.begin(), src.end(), b.begin() + 12);
  b[22] = static_cast<uint8_t>(dport >> 8), b[23] = static_cast<uint8_t>(dport);
  b[32] = 0x50, b[33] = 0x02;
  return b;
}

Bytes v6udp(std::array<uint8_t, 16> src, uint16_t dport) {
  Bytes b(48, 0);
  b[0] = 0x60;
  b[6] = 17;
  std::copy(src.begin(), src.end(), b.begin() + 8);
  b[42] = static_cast<uint8_t>(dport >> 8), b[43] = static_cast<uint8_t>(dport);
  return b;
}

const std::array<uint8_t, 16> kLoop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::array<uint8_t, 16> kTwo6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const std::array<uint8_t, 16> kMapped127{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

struct Fixture {
  PacketConsumers packets, outgoing;
  std::map<std::string, std::shared_ptr<RecordingSink>> sinks;
  Counters counters;
  Callback cb;

  Fixture() {
    for (const char* n : {"ssh", "web", "outgoing-web"}) packets[n] = sinks[n] = std::make_shared<RecordingSink>();
    // "outgoing-web" above is an incoming rule whose name contains the outgoing marker
    outgoing["outgoing"] = sinks["outgoing"] = std::make_shared<RecordingSink>();
    cb = PacketCallback(packets, outgoing, &counters);
  }
  // One packet in a batch of its own.
  void send(std::string_view prefix, const Bytes& payload, uint32_t uid = 0, uint32_t gid = 0) {
    cb.OnPacket(Attribute{prefix, payload, uid, gid});
    cb.OnBatchEnd();
  }
  // Names of the sinks that counted something, after taking all.
  std::vector<std::string> where() {
    std::vector<std::string> names;
    for (auto& [name, s] : sinks) {
      if (!s->Take().empty()) names.push_back(name);
    }
    return names;
  }
};

TEST(PacketCallback, RoutesByPrefix) {
  using V = std::vector<std::string>;
  struct Case {
    const char* prefix;
    Bytes payload;
    V sinks;
  };
  const Bytes ext = v4syn({192, 0, 2, 7}, 22);
  const Bytes lo4 = v4syn({127, 0, 0, 1}, 22);
  const Bytes lo4b = v4syn({127, 9, 8, 7}, 22);
  const std::vector<Case> cases = {
      {"ssh", ext, V{"ssh"}},
      {"web", v6udp(kTwo6, 53), V{"web"}},
      {"outgoing", ext, V{"outgoing"}},
      {"", ext, V{}},                       // no prefix: no rule
      {"ss", ext, V{}},                     // names match whole, not by prefix
      {"ssh ", ext, V{}},
      {"outgoing-web", ext, V{}},           // looked up among outgoing rules only
      {"ssh", lo4, V{}},                    // incoming from 127/8 dropped
      {"ssh", lo4b, V{}},
      {"ssh", v6udp(kLoop6, 53), V{}},      // incoming from ::1 dropped
      {"ssh", v6udp(kMapped127, 53), V{"ssh"}},  // an IPv6 packet is checked against ::1 only
      {"outgoing", lo4, V{"outgoing"}},     // outgoing never filtered by source
      {"outgoing", v6udp(kLoop6, 53), V{"outgoing"}},
      {"ssh", Bytes{}, V{}},                // empty payload
      {"ssh", Bytes{0x55, 0, 0, 0}, V{}},   // IP version 5
      {"ssh", Bytes{0x00}, V{}},
      {"ssh", Bytes{0x45}, V{"ssh"}},       // version 4 but too short: counted with empty source
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("prefix=") + c.prefix);
    f.send(c.prefix, c.payload);
    EXPECT_EQ(f.where(), c.sinks);
  }
  for (auto& [name, s] : f.sinks) EXPECT_FALSE(s->Misused()) << name;
}

TEST(PacketCallback, CarriesDecodedFieldsAndOwner) {
  Fixture f;
  f.send("outgoing", v4syn({10, 1, 2, 3}, 8080), 4242, 4343);
  f.send("web", v6udp(kTwo6, 53));
  auto out = f.sinks["outgoing"]->Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Source.ToString(), "10.1.2.3");
  EXPECT_EQ(out[0].Protocol, 6);
  EXPECT_EQ(out[0].DestPort, 8080);
  EXPECT_TRUE(out[0].Flags.Syn());
  EXPECT_EQ(out[0].UID, 4242u);
  EXPECT_EQ(out[0].GID, 4343u);
  auto web = f.sinks["web"]->Take();
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0].Source.ToString(), "::2");
  EXPECT_EQ(web[0].Protocol, 17);
  EXPECT_EQ(web[0].UID, 0u);
}

// A kernel batch opens each rule it reaches once, however many of its packets
// it holds, and closes every one it opened at its end; the counters move at
// the batch end.
TEST(PacketCallback, OneBeginAndEndPerRuleAndBatch) {
  Fixture f;
  const Bytes p = v4syn({192, 0, 2, 7}, 22);
  for (int batch = 1; batch <= 2; ++batch) {
    SCOPED_TRACE(batch);
    for (int i = 0; i < 3; ++i) f.cb.OnPacket(Attribute{"ssh", p, 0, 0});
    f.cb.OnPacket(Attribute{"ssh", v4syn({127, 0, 0, 1}, 22), 0, 0});
    f.cb.OnPacket(Attribute{"outgoing", p, 7, 7});
    f.cb.OnPacket(Attribute{"nope", p, 0, 0});
    f.cb.OnPacket(Attribute{"ssh", Bytes{0x75}, 0, 0});
    f.cb.OnPacket(Attribute{"ssh", Bytes{}, 0, 0});  // a message without the packet's bytes
    EXPECT_TRUE(f.sinks["ssh"]->Open());
    EXPECT_TRUE(f.sinks["outgoing"]->Open());
    EXPECT_FALSE(f.sinks["web"]->Open());
    f.cb.OnBatchEnd();
    for (auto& [name, s] : f.sinks) {
      EXPECT_FALSE(s->Open()) << name;
      EXPECT_FALSE(s->Misused()) << name;
    }
    EXPECT_EQ(f.sinks["ssh"]->Begins(), batch);
    EXPECT_EQ(f.sinks["outgoing"]->Begins(), batch);
    EXPECT_EQ(f.sinks["web"]->Begins(), 0);
    EXPECT_EQ(f.sinks["ssh"]->Take().size(), 3u);
    RuleCounters& ssh = f.counters.Rule(false, "ssh");
    EXPECT_EQ(ssh.Counted.load(), 3u * batch);
    EXPECT_EQ(ssh.Loopback.load(), 1u * batch);
    EXPECT_EQ(f.counters.Rule(true, "outgoing").Counted.load(), 1u * batch);
    EXPECT_EQ(f.counters.Unrouted.load(), 1u * batch);
    EXPECT_EQ(f.counters.BadVersion.load(), 1u * batch);
    EXPECT_EQ(f.counters.NoPayload.load(), 1u * batch);
  }
  // A batch of loopback packets only opens no sink.
  f.cb.OnPacket(Attribute{"ssh", v4syn({127, 0, 0, 1}, 22), 0, 0});
  f.cb.OnBatchEnd();
  EXPECT_EQ(f.sinks["ssh"]->Begins(), 2);
  EXPECT_EQ(f.counters.Rule(false, "ssh").Loopback.load(), 3u);
  bool seen = false;
  for (const auto& r : f.counters.Snapshot()) {
    if (r.name == "ssh" && !r.outgoing) {
      seen = true;
      EXPECT_EQ(r.counted, 6u);
      EXPECT_EQ(r.loopback, 3u);
    }
  }
  EXPECT_TRUE(seen);
}

// A prefix that names no rule is said once, however many packets come under
// it; the prefixes remembered for that are bounded, and one line says when
// the bound is reached. Every such packet is counted.
TEST(PacketCallback, UnknownPrefixesAreLoggedOnceEachUpToABound) {
  auto rec = std::make_shared<logger::LineRecorder>(logger::Level::Info);
  logger::SetS(std::make_shared<logger::Logger>(rec, logger::LoggerOptions{}));
  Fixture f;
  const size_t prefixes = kMaxUnknownPrefixesLogged + 5;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < prefixes; ++i) f.send("rule-" + std::to_string(i), v4syn({192, 0, 2, 7}, 22));
  }
  const std::vector<std::string> lines = rec->Lines();
  ASSERT_EQ(lines.size(), kMaxUnknownPrefixesLogged + 1);
  EXPECT_EQ(lines[0], "WARN nflog: log prefix \"rule-0\" names no rule; its packets are dropped");
  EXPECT_EQ(lines[kMaxUnknownPrefixesLogged - 1],
            "WARN nflog: log prefix \"rule-" + std::to_string(kMaxUnknownPrefixesLogged - 1) +
                "\" names no rule; its packets are dropped");
  EXPECT_EQ(lines.back(), "WARN nflog: more than 64 log prefixes name no rule; further ones are not logged");
  EXPECT_EQ(f.counters.Unrouted.load(), 2 * prefixes);
}

}  // namespace
}  // namespace evr::nflog
