/*
 * Runs ForEachLogged over datagrams assembled in memory and compares what reaches the callback,
 * the error text and the sequence counts with tables of expected results. The first two tests go
 * through walk, which copies each packet into a Seen; the last calls ForEachLogged itself, because
 * it needs a SeqGaps that lives across several datagrams. Expected byte offsets depend on the
 * exact layout of full(), so changing its attributes shifts them.
 */
#include "nflog/batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nflog/netlink_testutil.h"

namespace evr::nflog {
namespace {

using namespace nltest;
constexpr uint16_t kGroup = 5;

// Adds no padding between parts: the walk looks for the next message at a 4-byte boundary, so
// every part but the last must already end on one.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Owns copies, since an Attribute only holds views into the datagram. A uid or gid that was absent
// is expected as 0.
struct Seen {
  std::string prefix;
  Bytes payload;
  uint32_t uid, gid;
  bool operator==(const Seen&) const = default;
};

// Empty error text stands for success. The packets are returned even on an error, so a test can
// see what was handed over before it.
std::pair<std::vector<Seen>, std::string> walk(const Bytes& d) {
  std::vector<Seen> seen;
  Error err = ForEachLogged(d, kGroup, [&](const Attribute& a) {
    seen.push_back({std::string(a.Prefix), Bytes(a.Payload.begin(), a.Payload.end()), a.UID, a.GID});
  });
  return {seen, err.Message()};
}

const Bytes kPayload = {0x45, 0, 0, 40, 1, 2, 3};  // odd length: padded

// Takes 64 bytes: 20 for the two headers, 8 for the mark, 8 for the prefix, 12 for the payload (4
// + 7, padded) and 8 each for uid and gid. The mark is an attribute the walk passes over.
Bytes full() {
  return message(kPacketType, kGroup,
                 {be32(NFULA_MARK, 9), str(NFULA_PREFIX, std::string("ssh\0", 4)), {NFULA_PAYLOAD, kPayload},
                  be32(NFULA_UID, 1000), be32(NFULA_GID, 100)});
}

TEST(ForEachLogged, WalksEveryPacketMessageOfTheGroup) {
  // Placed last or nearly so in several cases: seeing its 0x60 payload shows that the walk went on
  // correctly after the message before it.
  const Bytes bare = message(kPacketType, kGroup, {{NFULA_PAYLOAD, {0x60}}});
  const Bytes done = message(NLMSG_DONE, 0, {});
  struct Case {
    const char* name;
    Bytes datagram;
    std::vector<Seen> want;
  } cases[] = {
      {"two messages and a done", cat({full(), bare, done}),
       {{"ssh", kPayload, 1000, 100}, {"", {0x60}, 0, 0}}},
      {"other group passed over", cat({message(kPacketType, kGroup + 1, {{NFULA_PAYLOAD, kPayload}}), bare}),
       {{"", {0x60}, 0, 0}}},
      {"no payload: handed over empty", cat({message(kPacketType, kGroup, {str(NFULA_PREFIX, "x")}), bare}),
       {{"x", {}, 0, 0}, {"", {0x60}, 0, 0}}},
      {"empty payload is still a packet", message(kPacketType, kGroup, {{NFULA_PAYLOAD, {}}}), {{"", {}, 0, 0}}},
      {"byte-order flag on the type", message(kPacketType, kGroup, {{NFULA_PAYLOAD | NLA_F_NET_BYTEORDER, {0x45}}}),
       {{"", {0x45}, 0, 0}}},
      {"prefix without its NUL", message(kPacketType, kGroup, {str(NFULA_PREFIX, "abcde"), {NFULA_PAYLOAD, {1}}}),
       {{"abcde", {1}, 0, 0}}},
      {"short uid attribute reads as absent",
       message(kPacketType, kGroup, {{NFULA_UID, {1, 2}}, {NFULA_PAYLOAD, {1}}}), {{"", {1}, 0, 0}}},
      {"other message kinds passed over", cat({message(NLMSG_ERROR, 0, {}), message(kPacketType + 1, kGroup, {}), bare}),
       {{"", {0x60}, 0, 0}}},
      {"trailing bytes shorter than a header", cat({bare, Bytes(7, 0xee)}), {{"", {0x60}, 0, 0}}},
      {"empty datagram", {}, {}},
  };
  for (const auto& c : cases) {
    auto [seen, err] = walk(c.datagram);
    EXPECT_EQ(err, "") << c.name;
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

TEST(ForEachLogged, MalformedLengthsEndTheWalkAfterWhatCameBefore) {
  // Changes only the length field of its own copy; the bytes that follow stay as they were.
  auto withLen = [](Bytes m, uint32_t len) {
    put32(m, 0, len);
    return m;
  };
  Bytes badAttr = full();
  // The first attribute starts at 16 + 4 = 20 in its message. Behind a 64-byte message that is
  // byte 84, the offset the error must name.
  put16(badAttr, NLMSG_HDRLEN + 4, 3);  // first attribute shorter than its header
  Bytes longAttr = full();
  put16(longAttr, NLMSG_HDRLEN + 4, 0x7fff);  // past the message
  // A length of 18 covers the netlink header but not the 4-byte family header after it. It still
  // fits the datagram, so the general length check lets it through and the packet check must catch
  // it.
  Bytes shortMsg = withLen(message(kPacketType, kGroup, {}), NLMSG_HDRLEN + 2);
  shortMsg.resize(NLMSG_ALIGN(NLMSG_HDRLEN + 2));
  const Bytes first = full();
  struct Case {
    const char* name;
    Bytes datagram;
    std::string err;
  } cases[] = {
      {"message length below the header", cat({first, withLen(full(), 8)}),
       "netlink parse: bad message length at byte 64"},
      {"message length past the datagram", cat({first, withLen(full(), 4096)}),
       "netlink parse: bad message length at byte 64"},
      {"attribute shorter than its header", cat({first, badAttr}), "netlink parse: bad attribute length at byte 84"},
      {"attribute past its message", cat({first, longAttr}), "netlink parse: bad attribute length at byte 84"},
      {"packet message without its family header", cat({first, shortMsg}),
       "netlink parse: short packet message at byte 64"},
  };
  // The offsets 64 and 84 above hold only for this size.
  ASSERT_EQ(first.size(), 64u);
  for (const auto& c : cases) {
    auto [seen, err] = walk(c.datagram);
    EXPECT_EQ(err, c.err) << c.name;
    // ASSERT, because seen[0] is read next and must exist.
    ASSERT_EQ(seen.size(), 1u) << c.name;  // the message before the fault
    EXPECT_EQ(seen[0].prefix, "ssh") << c.name;
  }
}

// The kernel's packet numbers across datagrams: a number that never came is
// a packet lost; the first number sets the start unless one is known; a
// number far behind the expected one is a new start (a new instance), and the
// numbers wrap around.
TEST(ForEachLogged, FollowsTheSequenceNumbersAcrossDatagrams) {
  // Puts one message per number into a single datagram, so the numbers in one call form one batch
  // and separate calls form separate batches.
  const auto numbered = [](std::initializer_list<uint32_t> seqs, uint16_t group = kGroup) {
    Bytes d;
    for (uint32_t s : seqs) {
      const Bytes m = message(kPacketType, group, {be32(NFULA_SEQ, s), {NFULA_PAYLOAD, kPayload}});
      d.insert(d.end(), m.begin(), m.end());
    }
    return d;
  };
  const Bytes unnumbered = message(kPacketType, kGroup, {{NFULA_PAYLOAD, kPayload}});
  // Start is {next, known, lost}. With next 10, a batch of 14 and 15 loses 14 - 10 = 4 and leaves
  // next at 16. With next 5000, a batch from 0 gives a difference of at least 2^31 in unsigned
  // arithmetic, so nothing is counted. Across the wrap, 0xffffffff after an expected 0xfffffffe
  // loses 1, the batch ends with next at 1, and 3 then loses 2 more.
  struct Case {
    const char* name;
    SeqGaps start;
    std::vector<Bytes> datagrams;
    uint64_t lost;
    uint32_t next;
  } cases[] = {
      {"in order", {}, {numbered({0, 1, 2}), numbered({3, 4})}, 0, 5},
      {"a batch missing", {}, {numbered({0, 1}), numbered({5, 6})}, 3, 7},
      {"from a known start", {10, true, 0}, {numbered({14, 15})}, 4, 16},
      {"an unknown start sets it", {}, {numbered({700}), numbered({702})}, 1, 703},
      {"a gap inside a batch", {}, {numbered({1, 2, 4})}, 1, 5},
      {"a new start", {5000, true, 0}, {numbered({0, 1})}, 0, 2},
      {"across the wrap", {0xfffffffe, true, 0}, {numbered({0xffffffff, 0}), numbered({3})}, 3, 4},
      {"unnumbered messages", {3, true, 0}, {unnumbered, numbered({3}), unnumbered}, 0, 4},
      {"another group's numbers", {3, true, 0}, {numbered({90, 91}, kGroup + 1), numbered({3})}, 0, 4},
  };
  for (const Case& c : cases) {
    // One copy serves all datagrams of a case, so what each leaves in next is the expectation for
    // the following one.
    SeqGaps gaps = c.start;
    for (const Bytes& d : c.datagrams)
      EXPECT_EQ(ForEachLogged(d, kGroup, [](const Attribute&) {}, &gaps).Message(), "") << c.name;
    EXPECT_EQ(gaps.lost, c.lost) << c.name;
    EXPECT_EQ(gaps.next, c.next) << c.name;
    EXPECT_TRUE(gaps.known) << c.name;
  }
}

}  // namespace
}  // namespace evr::nflog
