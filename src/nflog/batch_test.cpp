#include "nflog/batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libnetfilter_log/linux_nfnetlink_log.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <cstring>
#include <string>
#include <vector>

namespace evr::nflog {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kGroup = 5;
constexpr uint16_t kPacketType = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET;

struct Attr {
  uint16_t type;
  Bytes data;
};

Attr str(uint16_t type, const std::string& s) { return {type, Bytes(s.begin(), s.end())}; }
Attr be32(uint16_t type, uint32_t v) {
  v = htonl(v);
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return {type, b};
}

void put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// One netlink message as the kernel writes it: header, nfgenmsg, attributes
// padded to 4 bytes.
Bytes message(uint16_t type, uint16_t group, const std::vector<Attr>& attrs) {
  Bytes b(NLMSG_HDRLEN + 4, 0);
  b[NLMSG_HDRLEN] = AF_INET;
  uint16_t g = htons(group);
  std::memcpy(b.data() + NLMSG_HDRLEN + 2, &g, 2);
  for (const Attr& a : attrs) {
    size_t at = b.size();
    b.resize(at + NLA_ALIGN(4 + a.data.size()), 0);
    put16(b, at, static_cast<uint16_t>(4 + a.data.size()));
    put16(b, at + 2, a.type);
    std::copy(a.data.begin(), a.data.end(), b.begin() + at + 4);
  }
  put32(b, 0, static_cast<uint32_t>(b.size()));
  put16(b, 4, type);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Seen {
  std::string prefix;
  Bytes payload;
  uint32_t uid, gid;
  bool operator==(const Seen&) const = default;
};

std::pair<std::vector<Seen>, std::string> walk(const Bytes& d) {
  std::vector<Seen> seen;
  Error err = ForEachLogged(d, kGroup, [&](const Attribute& a) {
    seen.push_back({std::string(a.Prefix), Bytes(a.Payload.begin(), a.Payload.end()), a.UID, a.GID});
  });
  return {seen, err.Message()};
}

const Bytes kPayload = {0x45, 0, 0, 40, 1, 2, 3};  // odd length: padded

Bytes full() {
  return message(kPacketType, kGroup,
                 {be32(NFULA_MARK, 9), str(NFULA_PREFIX, std::string("ssh\0", 4)), {NFULA_PAYLOAD, kPayload},
                  be32(NFULA_UID, 1000), be32(NFULA_GID, 100)});
}

TEST(ForEachLogged, WalksEveryPacketMessageOfTheGroup) {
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
      {"no payload: passed over", cat({message(kPacketType, kGroup, {str(NFULA_PREFIX, "x")}), bare}),
       {{"", {0x60}, 0, 0}}},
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
  auto withLen = [](Bytes m, uint32_t len) {
    put32(m, 0, len);
    return m;
  };
  Bytes badAttr = full();
  put16(badAttr, NLMSG_HDRLEN + 4, 3);  // first attribute shorter than its header
  Bytes longAttr = full();
  put16(longAttr, NLMSG_HDRLEN + 4, 0x7fff);  // past the message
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
  ASSERT_EQ(first.size(), 64u);
  for (const auto& c : cases) {
    auto [seen, err] = walk(c.datagram);
    EXPECT_EQ(err, c.err) << c.name;
    ASSERT_EQ(seen.size(), 1u) << c.name;  // the message before the fault
    EXPECT_EQ(seen[0].prefix, "ssh") << c.name;
  }
}

}  // namespace
}  // namespace evr::nflog
