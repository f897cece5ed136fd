/*
 * Checks the counting records by feeding them built packets and requests and comparing counters,
 * text and JSON with exact expected values. Records are created and counted under a FakeTime,
 * which holds the clock at kT0 until setNow moves it and fixes the local zone, so the expected
 * strings can be literals. It has to exist before newPacketStats is called, since a packet record
 * takes its first-seen time from that clock. Table cases put a name or the wanted text into the
 * failure message to tell which row broke.
 */
#include "stats/stats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "stats/stats_testutil.h"

namespace evr::stats {
namespace {

using namespace testutil;

// Each value is one bit of the flag word, and the counter index is 8 minus the bit number: SYN is
// bit 1 and lands in counter 7, NS is bit 8 and lands in counter 0.
constexpr uint16_t FIN = 1, SYN = 2, RST = 4, ACK = 16, NS = 256;

// TCP packets with and without flags go to two separate counters but appear as one TCP number in
// both forms.
TEST(PacketStats, TextAndJSONForms) {
  FakeTime ft;
  const std::string first = "first seen: 2023-11-14T22:13:20Z";
  // The cases stop just before this key because its value is the same for all of them: the clock
  // stays at kT0 throughout.
  const std::string jsonTail = R"("cevr_first_seen":1700000000})";
  struct Case {
    const char* name;
    std::vector<nflog::Packet> packets;
    // Counts of zero are left out of the text, while the JSON keeps its keys and writes null for
    // an empty port set.
    std::string text;  // after the first-seen part
    std::string json;  // up to "cevr_first_seen"
  } cases[] = {
      {"fresh", {}, "",
       R"({"times":0,"iptables_tcp_pckts":0,"iptables_udp_pckts":0,"iptables_other_proto_pckts":0,"iptables_unknown_proto_pckts":0,"iptables_tcp_flags":[0,0,0,0,0,0,0,0,0],"iptables_ports":null,)"},
      {"tcp syn to 22", {pkt("192.0.2.7", 6, 22, SYN)}, ", total pckts: 1, TCP pckts: 1, ports: {22}, TCP flags: {SYN:1}",
       R"({"times":1,"iptables_tcp_pckts":1,"iptables_udp_pckts":0,"iptables_other_proto_pckts":0,"iptables_unknown_proto_pckts":0,"iptables_tcp_flags":[0,0,0,0,0,0,0,1,0],"iptables_ports":[22],)"},
      {"tcp without flags keeps its port", {pkt("192.0.2.7", 6, 80)}, ", total pckts: 1, TCP pckts: 1, ports: {80}",
       R"({"times":1,"iptables_tcp_pckts":1,"iptables_udp_pckts":0,"iptables_other_proto_pckts":0,"iptables_unknown_proto_pckts":0,"iptables_tcp_flags":[0,0,0,0,0,0,0,0,0],"iptables_ports":[80],)"},
      {"fragment header, icmp, non-first tcp fragment, udp",
       {pkt("2001:db8::1", 44), pkt("192.0.2.7", 1), pkt("192.0.2.7", 6), pkt("192.0.2.7", 17, 53)},
       ", total pckts: 4, TCP pckts: 1, UDP pckts: 1, other proto: 1, unknown proto: 1, ports: {53}",
       R"({"times":4,"iptables_tcp_pckts":1,"iptables_udp_pckts":1,"iptables_other_proto_pckts":1,"iptables_unknown_proto_pckts":1,"iptables_tcp_flags":[0,0,0,0,0,0,0,0,0],"iptables_ports":[53],)"},
      {"every extension-header number is unknown",
       {pkt("::1", 0), pkt("::1", 43), pkt("::1", 51), pkt("::1", 60), pkt("::1", 135), pkt("::1", 139), pkt("::1", 140)},
       ", total pckts: 7, unknown proto: 7",
       R"({"times":7,"iptables_tcp_pckts":0,"iptables_udp_pckts":0,"iptables_other_proto_pckts":0,"iptables_unknown_proto_pckts":7,"iptables_tcp_flags":[0,0,0,0,0,0,0,0,0],"iptables_ports":null,)"},
      {"flags in counter order",
       {pkt("192.0.2.7", 6, 443, SYN), pkt("192.0.2.7", 6, 443, SYN), pkt("192.0.2.7", 6, 443, SYN | ACK),
        pkt("192.0.2.7", 6, 443, SYN | ACK)},
       ", total pckts: 4, TCP pckts: 4, ports: {443}, TCP flags: {ACK:2,SYN:4}",
       R"({"times":4,"iptables_tcp_pckts":4,"iptables_udp_pckts":0,"iptables_other_proto_pckts":0,"iptables_unknown_proto_pckts":0,"iptables_tcp_flags":[0,0,0,0,2,0,0,4,0],"iptables_ports":[443],)"},
      {"all nine flags", {pkt("192.0.2.7", 6, 1, 0x1ff)},
       ", total pckts: 1, TCP pckts: 1, ports: {1}, TCP flags: {NS:1,CWR:1,ECE:1,URG:1,ACK:1,PSH:1,RST:1,SYN:1,FIN:1}",
       R"({"times":1,"iptables_tcp_pckts":1,"iptables_udp_pckts":0,"iptables_other_proto_pckts":0,"iptables_unknown_proto_pckts":0,"iptables_tcp_flags":[1,1,1,1,1,1,1,1,1],"iptables_ports":[1],)"},
      {"ns and fin ends", {pkt("192.0.2.7", 6, 0, NS | FIN), pkt("192.0.2.7", 6, 0, RST)},
       ", total pckts: 2, TCP pckts: 2, TCP flags: {NS:1,RST:1,FIN:1}",
       R"({"times":2,"iptables_tcp_pckts":2,"iptables_udp_pckts":0,"iptables_other_proto_pckts":0,"iptables_unknown_proto_pckts":0,"iptables_tcp_flags":[1,0,0,0,0,0,1,0,1],"iptables_ports":null,)"},
  };
  for (const auto& c : cases) {
    PacketStats s = newPacketStats();
    for (const auto& p : c.packets) s.Process(p);
    EXPECT_EQ(s.String(), first + c.text) << c.name;
    EXPECT_EQ(s.MarshalJSON(), c.json + jsonTail) << c.name;
    // Only the fresh case has no packets, so only there may the record call itself zero.
    EXPECT_EQ(s.IsZero(), c.packets.empty()) << c.name;
  }
}

// The first packet copies FirstSeen into LastSeen whatever the clock says; from the second on the
// clock is used. With creation at kT0, the packet at kT0 + 30 is dated kT0 and the one at kT0 + 90
// keeps its own time.
TEST(PacketStats, LastSeenIsCreationTimeForTheFirstPacketThenCountTime) {
  FakeTime ft;
  PacketStats s = newPacketStats();
  // With no packet counted, LastSeen is the zero time and is reported as kZeroTimeUnix, not as the
  // smallest value the clock type can hold.
  EXPECT_EQ(s.LastTimestamp(), kZeroTimeUnix);
  setNow(at(kT0 + 30));
  s.Process(pkt("192.0.2.7", 17, 53));
  EXPECT_EQ(s.LastTimestamp(), kT0);
  setNow(at(kT0 + 90));
  s.Process(pkt("192.0.2.7", 17, 53));
  EXPECT_EQ(s.LastTimestamp(), kT0 + 90);
  EXPECT_EQ(s.CountTotal(), 2u);
}

// The counters are unsigned, so one more event at UINT32_MAX gives 0 by definition of the language
// instead of saturating.
TEST(PacketStats, CountersWrapAt32Bits) {
  FakeTime ft;
  PacketStats s = newPacketStats();
  s.UDP = UINT32_MAX;
  s.Process(pkt("192.0.2.7", 17));
  EXPECT_EQ(s.UDP, 0u);
}

// Neighbouring ports join into one run, and up to five runs are written in full. From six on only
// the first two and last two remain: 1,3,5,7,9,11 becomes 1,3,...,9,11. A full set gets a >=
// suffix with its limit, because further ports may have been refused.
TEST(LimitedSet, FormatPorts) {
  // Both ends are included, so range(2, 80, 2) gives exactly the 40 ports that fill a set without
  // any two being neighbours.
  auto range = [](int from, int to, int step = 1) {
    std::vector<uint16_t> v;
    for (int p = from; p <= to; p += step) v.push_back(static_cast<uint16_t>(p));
    return v;
  };
  struct Case {
    int limit;
    std::vector<uint16_t> ports;
    const char* want;
  } cases[] = {
      {40, {}, "{}"},
      {40, {443, 22, 81, 80, 82}, "{22,80-82,443}"},
      {40, {1, 3, 5, 7, 9, 11}, "{1,3,...,9,11}"},
      {40, {1, 3, 5, 7, 9}, "{1,3,5,7,9}"},
      {40, {10, 11, 20, 21, 30, 40, 41, 42, 50, 60, 61}, "{10-11,20-21,...,50,60-61}"},
      {40, range(1, 40), "{1-40} >=40"},
      {40, range(2, 80, 2), "{2,4,...,78,80} >=40"},
      {40, {65535, 65534, 1}, "{1,65534-65535}"},
      {3, {7, 8, 9, 10}, "{7-9} >=3"},
  };
  for (const auto& c : cases) {
    limitedSet s = newLimitedSet(c.limit);
    // The result is ignored on purpose: in the last case the limit is 3, so port 10 is refused and
    // the text ends at 9.
    for (uint16_t p : c.ports) s.Add(p);
    EXPECT_EQ(formatPorts(s), c.want) << c.want;
  }
}

TEST(LimitedSet, AddRefusesKnownPortsAndPortsBeyondTheLimit) {
  limitedSet s = newLimitedSet(40);
  EXPECT_TRUE(s.Values().empty());
  for (uint16_t p = 1; p <= 40; ++p) EXPECT_TRUE(s.Add(p));
  EXPECT_FALSE(s.Add(41));
  // Port 5 is refused as a member already, port 41 for lack of room; Add gives the same false for
  // both.
  EXPECT_FALSE(s.Add(5));
  EXPECT_EQ(s.Values().size(), 40u);
  EXPECT_EQ(s.Values().back(), 40);

  // A full set still takes known ports silently when counting.
  FakeTime ft;
  PacketStats st = newPacketStats();
  for (uint16_t p = 100; p < 140; ++p) st.Process(pkt("192.0.2.7", 17, p));
  // Neither this new port nor the known one after it changes the set, yet both packets are
  // counted: 40 + 1 + 1 = 42.
  st.Process(pkt("192.0.2.7", 17, 9999));
  st.Process(pkt("192.0.2.7", 17, 100));
  EXPECT_EQ(st.UDP, 42u);
  EXPECT_EQ(formatPorts(st.DestinationPorts), "{100-139} >=40");
}

TEST(FormatFlags, OnlyNonZeroInCounterOrder) {
  EXPECT_EQ(formatFlags({}), "{}");
  EXPECT_EQ(formatFlags({0, 0, 0, 0, 2, 0, 0, 4, 0}), "{ACK:2,SYN:4}");
  // 4000000000 is above the signed 32-bit maximum, so it would come out negative if the counter
  // were printed as signed.
  EXPECT_EQ(formatFlags({3, 0, 0, 0, 0, 0, 0, 0, 4000000000u}), "{NS:3,FIN:4000000000}");
}

// The target holds 20 ports and has room for 20 more, while the other record brings 30. Merge
// offers them in ascending order, so 1 to 20 get in and 21 to 30 are left out.
TEST(PacketStats, MergeAddsCountersAndLowestPortsFirst) {
  FakeTime ft;
  PacketStats into = newPacketStats();
  for (uint16_t p = 100; p < 120; ++p) into.Process(pkt("192.0.2.7", 6, p, SYN));
  // Moves the clock so that the other record has different times; otherwise the checks on
  // FirstSeen and LastSeen below could not show that Merge leaves them alone.
  setNow(at(kT0 + 500));
  PacketStats other = newPacketStats();
  // Ports are added from high to low, so the expected result depends on sorting and not on
  // insertion order.
  for (uint16_t p = 30; p >= 1; --p) other.Process(pkt("192.0.2.8", 17, p));
  other.Process(pkt("192.0.2.8", 44));
  // Port 0 means no port and is not added to the set, but the packet still raises the TCP, SYN and
  // ACK counters.
  other.Process(pkt("192.0.2.8", 6, 0, SYN | ACK));

  const SysTime firstBefore = into.FirstSeen.time, lastBefore = into.LastSeen;
  into.Merge(other);
  std::vector<uint16_t> want;
  for (uint16_t p = 1; p <= 20; ++p) want.push_back(p);
  for (uint16_t p = 100; p < 120; ++p) want.push_back(p);
  EXPECT_EQ(into.DestinationPorts.Values(), want);
  EXPECT_EQ(into.TCPWithFlags, 21u);
  EXPECT_EQ(into.UDP, 30u);
  EXPECT_EQ(into.UnknownProtocol, 1u);
  EXPECT_EQ(into.TCPFlags[7], 21u);  // SYN
  EXPECT_EQ(into.TCPFlags[4], 1u);   // ACK
  EXPECT_EQ(into.FirstSeen.time, firstBefore);
  EXPECT_EQ(into.LastSeen, lastBefore);
}

// Requests are dated by the time they state, not by the clock, and LastSeen takes the latest one
// counted even when it lies earlier.
TEST(RequestStats, LastSeenFollowsTheStatedTimeAndFormsUseItsZone) {
  FakeTime ft;
  RequestStats s = newRequestStats(statsTime::Zoned({at(kT0), 2 * 3600}));
  EXPECT_TRUE(s.IsZero());
  // 22:13:20 UTC plus two hours passes midnight, so the date moves to the 15th as well.
  EXPECT_EQ(s.String(), "first seen: 2023-11-15T00:13:20+02:00");
  s.Process(req("192.0.2.7", at(kT0 + 50)));
  EXPECT_EQ(s.LastTimestamp(), kT0);
  s.Process(req("192.0.2.7", at(kT0 - 100)));  // earlier than the first: still taken
  EXPECT_EQ(s.LastTimestamp(), kT0 - 100);
  EXPECT_EQ(s.String(), "first seen: 2023-11-15T00:13:20+02:00, total requests: 2");
  // The JSON carries Unix seconds, so the +02:00 offset seen in the text has no effect here.
  EXPECT_EQ(s.MarshalJSON(), R"({"times":2,"cevr_first_seen":1700000000})");

  // This record is later in both of its times, which shows that Merge takes over the total and
  // nothing else: 2 + 1 = 3.
  RequestStats other = newRequestStats(statsTime::Local(at(kT0 + 999)));
  other.Process(req("192.0.2.9", at(kT0 + 1000)));
  s.Merge(other);
  EXPECT_EQ(s.Total, 3u);
  EXPECT_EQ(s.LastTimestamp(), kT0 - 100);
  EXPECT_EQ(s.FirstSeen.time, at(kT0));
}

// The first-seen value in JSON is cut to 32 bits, so 4294967296 + 5 becomes 5, while the text
// still shows the full date in 2106. The 999 ms case shows that fractions are dropped and not
// rounded up.
TEST(StatsTime, RFC3339AndFirstSeenCut) {
  struct Case {
    // POSIX zone strings count westward, so XST-3 is three hours east of UTC and prints as +03:00.
    const char* tz;
    statsTime t;
    const char* text;
    uint32_t cut;
  } cases[] = {
      {"UTC0", statsTime::Local(at(kT0)), "2023-11-14T22:13:20Z", 1700000000u},
      {"XST-3", statsTime::Local(at(kT0)), "2023-11-15T01:13:20+03:00", 1700000000u},
      {"UTC0", statsTime::Zoned({at(kT0), -(5 * 3600 + 30 * 60)}), "2023-11-14T16:43:20-05:30", 1700000000u},
      {"XST-3", statsTime::Zoned({at(kT0), 0}), "2023-11-14T22:13:20Z", 1700000000u},
      {"UTC0", statsTime::Local(SysTime(std::chrono::milliseconds(int64_t(kT0) * 1000 + 999))), "2023-11-14T22:13:20Z",
       1700000000u},
      {"UTC0", statsTime::Local(at(0)), "1970-01-01T00:00:00Z", 0u},
      {"UTC0", statsTime::Local(at(4294967296 + 5)), "2106-02-07T06:28:21Z", 5u},
      {"UTC0", statsTime::Local(at(951782400)), "2000-02-29T00:00:00Z", 951782400u},
  };
  for (const auto& c : cases) {
    // The zone has to be set before formatting, since a Local time is shown in whatever zone the
    // process has then; a Zoned time ignores it.
    FakeTime ft(c.tz);
    EXPECT_EQ(formatRFC3339(c.t), c.text) << c.text;
    RequestStats s = newRequestStats(c.t);
    EXPECT_EQ(s.MarshalJSON(), fmt::format(R"({{"times":0,"cevr_first_seen":{}}})", c.cut)) << c.text;
  }
}

}  // namespace
}  // namespace evr::stats
