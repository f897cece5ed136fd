#include "nflog/decode.h"

#include <array>

namespace evr::nflog {
namespace {

// A decoder reads one header at the start of b (n > 0 bytes). It returns the
// offset of the next header, or 0 to end the walk. When it returns non-zero it
// has stored the next header's number in p.Protocol, and that number has a
// decoder in the table. The walk is a loop rather than recursion, so a chain of
// tiny headers cannot grow the stack.
using decodeFn = size_t (*)(const uint8_t* b, size_t n, Packet& p);

inline uint16_t be16(const uint8_t* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

size_t decodeIPv4(const uint8_t* b, size_t n, Packet& p);
size_t decodeIPv6(const uint8_t* b, size_t n, Packet& p);
size_t decodeInnerIPv4(const uint8_t* b, size_t n, Packet& p);
size_t decodeInnerIPv6(const uint8_t* b, size_t n, Packet& p);
size_t decodeExtHeader(const uint8_t* b, size_t n, Packet& p);
size_t decodeIPv6Frag(const uint8_t* b, size_t n, Packet& p);
size_t decodeIPSecAH(const uint8_t* b, size_t n, Packet& p);
size_t decodeTCP(const uint8_t* b, size_t n, Packet& p);
size_t decodeUDP(const uint8_t* b, size_t n, Packet& p);

constexpr std::array<decodeFn, 256> makeDecoders() {
  std::array<decodeFn, 256> t{};
  t[0] = decodeExtHeader;    // IPv6 hop-by-hop options
  t[4] = decodeInnerIPv4;    // IP in IP
  t[6] = decodeTCP;
  t[17] = decodeUDP;
  t[41] = decodeInnerIPv6;   // IPv6 encapsulated
  t[43] = decodeExtHeader;   // IPv6 routing
  t[44] = decodeIPv6Frag;
  t[51] = decodeIPSecAH;
  t[60] = decodeExtHeader;   // IPv6 destination options
  t[135] = decodeExtHeader;  // mobility
  t[139] = decodeExtHeader;  // host identity protocol
  t[140] = decodeExtHeader;  // shim6
  return t;
}
constexpr std::array<decodeFn, 256> decoders = makeDecoders();

// An IPv4 header; the outermost one names the packet's source.
template <bool kOuter>
size_t ipv4Header(const uint8_t* b, size_t n, Packet& p) {
  if (n < 20) return 0;
  p.Protocol = b[9];
  if (kOuter) p.Source = IPAddr::FromV4(b + 12);
  if (!decoders[p.Protocol]) return 0;
  // A fragment other than the first (offset, the low 13 bits of bytes 6-7,
  // above 0) carries the middle of the datagram, not the next header: it
  // counts for its protocol with no port and no flags, as an IPv6 fragment
  // does. Read as a header, its data would give ports and flags of the
  // sender's choice.
  if ((be16(b + 6) & 0x1fff) != 0) return 0;
  // No lower bound on the header length, except that a length of 0 would hand
  // the same bytes to the next decoder again (for IP in IP: forever).
  size_t hl = static_cast<size_t>(b[0] & 0x0f) * 4;
  return hl < n ? hl : 0;
}

template <bool kOuter>
size_t ipv6Header(const uint8_t* b, size_t n, Packet& p) {
  if (n < 40) return 0;
  p.Protocol = b[6];
  if (kOuter) p.Source = IPAddr::FromV6(b + 8);
  return decoders[p.Protocol] && n > 40 ? 40 : 0;
}

size_t decodeIPv4(const uint8_t* b, size_t n, Packet& p) { return ipv4Header<true>(b, n, p); }
size_t decodeIPv6(const uint8_t* b, size_t n, Packet& p) { return ipv6Header<true>(b, n, p); }

// An encapsulated header (IP in IP, 6in4, 6in6, 4in6) is data its sender
// wrote: its source address is whatever the sender chose, while the outer
// header's is the one the network delivered from (RFC 2003, 3.1). The packet
// stays the outer sender's; the walk goes on into what the tunnel carries,
// for its protocol, port and flags.
size_t decodeInnerIPv4(const uint8_t* b, size_t n, Packet& p) { return ipv4Header<false>(b, n, p); }
size_t decodeInnerIPv6(const uint8_t* b, size_t n, Packet& p) { return ipv6Header<false>(b, n, p); }

size_t decodeExtHeader(const uint8_t* b, size_t n, Packet& p) {
  if (n < 2) return 0;
  p.Protocol = b[0];
  if (!decoders[p.Protocol]) return 0;
  size_t hl = (static_cast<size_t>(b[1]) + 1) * 8;
  return hl < n ? hl : 0;
}

size_t decodeIPv6Frag(const uint8_t* b, size_t n, Packet& p) {
  if (n < 4) return 0;
  p.Protocol = b[0];
  if (!decoders[p.Protocol] || n < 9 || (be16(b + 2) >> 3) != 0) return 0;
  return 8;
}

size_t decodeIPSecAH(const uint8_t* b, size_t n, Packet& p) {
  if (n < 2) return 0;
  p.Protocol = b[0];
  if (!decoders[p.Protocol]) return 0;
  size_t hl = (static_cast<size_t>(b[1]) + 2) * 4;
  return hl < n ? hl : 0;
}

size_t decodeTCP(const uint8_t* b, size_t n, Packet& p) {
  if (n >= 4) p.DestPort = be16(b + 2);
  if (n >= 14) p.Flags.v = be16(b + 12) & 0x1ff;
  return 0;
}

size_t decodeUDP(const uint8_t* b, size_t n, Packet& p) {
  if (n >= 4) p.DestPort = be16(b + 2);
  return 0;
}

inline Packet walk(decodeFn first, std::span<const uint8_t> payload) {
  Packet p;
  const uint8_t* b = payload.data();
  size_t n = payload.size();
  if (n == 0) return p;
  decodeFn fn = first;
  for (;;) {
    size_t next = fn(b, n, p);
    if (next == 0) return p;
    b += next;
    n -= next;
    fn = decoders[p.Protocol];
  }
}

}  // namespace

Packet ParseIPv4(std::span<const uint8_t> payload) { return walk(decodeIPv4, payload); }
Packet ParseIPv6(std::span<const uint8_t> payload) { return walk(decodeIPv6, payload); }

}  // namespace evr::nflog
