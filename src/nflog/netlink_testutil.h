// Test helper: NFLOG netlink messages laid out as the kernel writes them, for
// tests that feed the batch walk or forge messages to a listener's port.
#pragma once

#include <arpa/inet.h>
#include <libnetfilter_log/linux_nfnetlink_log.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace evr::nflog::nltest {

using Bytes = std::vector<uint8_t>;
inline constexpr uint16_t kPacketType = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET;

struct Attr {
  uint16_t type;
  Bytes data;
};

inline Attr str(uint16_t type, const std::string& s) { return {type, Bytes(s.begin(), s.end())}; }
inline Attr be32(uint16_t type, uint32_t v) {
  v = htonl(v);
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return {type, b};
}

// Host-order stores into a message.
inline void put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
inline void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// One netlink message: header, nfgenmsg, attributes padded to 4 bytes.
inline Bytes message(uint16_t type, uint16_t group, const std::vector<Attr>& attrs) {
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

}  // namespace evr::nflog::nltest
