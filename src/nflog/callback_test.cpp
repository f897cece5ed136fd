#include "nflog/callback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  Counters counters;
  Callback cb;

  explicit Fixture(size_t cap = 8) {
    packets["ssh"] = std::make_shared<PacketQueue>(cap);
    packets["web"] = std::make_shared<PacketQueue>(cap);
    // an incoming rule whose name contains the outgoing marker
    packets["outgoing-web"] = std::make_shared<PacketQueue>(cap);
    outgoing["outgoing"] = std::make_shared<PacketQueue>(cap);
    cb = PacketCallback(packets, outgoing, &counters);
  }
  void send(std::string_view prefix, const Bytes& payload, uint32_t uid = 0, uint32_t gid = 0) {
    cb(Attribute{prefix, payload, uid, gid});
  }
  std::vector<Packet> drain(PacketQueue& q) {
    std::vector<Packet> out;
    q.PopMany(out, 1 << 20);
    return out;
  }
  // Names of the queues that hold something, after draining all.
  std::vector<std::string> where() {
    std::vector<std::string> names;
    for (auto* t : {&packets, &outgoing}) {
      for (auto& [name, q] : *t) {
        if (!drain(*q).empty()) names.push_back(name);
      }
    }
    return names;
  }
};

TEST(PacketCallback, RoutesByPrefix) {
  using V = std::vector<std::string>;
  struct Case {
    const char* prefix;
    Bytes payload;
    V queues;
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
      {"ssh", Bytes{0x45}, V{"ssh"}},       // version 4 but too short: queued with empty source
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("prefix=") + c.prefix);
    f.send(c.prefix, c.payload);
    EXPECT_EQ(f.where(), c.queues);
  }
}

TEST(PacketCallback, CarriesDecodedFieldsAndOwner) {
  Fixture f;
  f.send("outgoing", v4syn({10, 1, 2, 3}, 8080), 4242, 4343);
  f.send("web", v6udp(kTwo6, 53));
  auto out = f.drain(*f.outgoing["outgoing"]);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Source.ToString(), "10.1.2.3");
  EXPECT_EQ(out[0].Protocol, 6);
  EXPECT_EQ(out[0].DestPort, 8080);
  EXPECT_TRUE(out[0].Flags.Syn());
  EXPECT_EQ(out[0].UID, 4242u);
  EXPECT_EQ(out[0].GID, 4343u);
  auto web = f.drain(*f.packets["web"]);
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0].Source.ToString(), "::2");
  EXPECT_EQ(web[0].Protocol, 17);
  EXPECT_EQ(web[0].UID, 0u);
}

TEST(PacketCallback, FullQueueDropsWithoutWaitingAndCounts) {
  Fixture f(3);
  const Bytes p = v4syn({192, 0, 2, 7}, 22);
  for (int i = 0; i < 5; ++i) f.send("ssh", p);  // would hang here if the put waited
  EXPECT_EQ(f.packets["ssh"]->Size(), 3u);
  EXPECT_EQ(f.drain(*f.packets["ssh"]).size(), 3u);
  f.send("ssh", p);  // room again once the processor drained the queue
  EXPECT_EQ(f.packets["ssh"]->Size(), 1u);

  f.send("ssh", v4syn({127, 0, 0, 1}, 22));
  f.send("nope", p);
  f.send("ssh", Bytes{0x75});
  RuleCounters& ssh = f.counters.Rule(false, "ssh");
  EXPECT_EQ(ssh.Queued.load(), 4u);
  EXPECT_EQ(ssh.QueueFull.load(), 2u);
  EXPECT_EQ(ssh.Loopback.load(), 1u);
  EXPECT_EQ(f.counters.Unrouted.load(), 1u);
  EXPECT_EQ(f.counters.BadVersion.load(), 1u);
  bool seen = false;
  for (const auto& r : f.counters.Snapshot()) {
    if (r.name == "ssh" && !r.outgoing) {
      seen = true;
      EXPECT_EQ(r.queue_full, 2u);
    }
  }
  EXPECT_TRUE(seen);
}

TEST(PacketCallback, ClosedQueueIsNotAFault) {
  Fixture f;
  f.packets.Close();
  f.send("ssh", v4syn({192, 0, 2, 7}, 22));
  EXPECT_TRUE(f.packets["ssh"]->Drained());
}

TEST(IsOutgoing, AnywhereInPrefix) {
  EXPECT_TRUE(isOutgoing("outgoing"));
  EXPECT_TRUE(isOutgoing("x-outgoing-y"));
  EXPECT_FALSE(isOutgoing("Outgoing"));
  EXPECT_FALSE(isOutgoing("outgoin"));
  EXPECT_FALSE(isOutgoing(""));
}

}  // namespace
}  // namespace evr::nflog
