#include "nflog/decode.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace evr::nflog {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// IPv4 header of ihl 32-bit words (options zero-filled) from a.b.c.d.
Bytes ipv4(uint8_t proto, std::array<uint8_t, 4> src, uint8_t ihl = 5) {
  Bytes h(ihl >= 5 ? ihl * 4u : 20u, 0);
  h[0] = static_cast<uint8_t>(0x40 | ihl);
  h[6] = 0x40;  // don't fragment
  h[8] = 64;
  h[9] = proto;
  std::copy(src.begin(), src.end(), h.begin() + 12);
  h[16] = 10, h[19] = 1;
  return h;
}

// IPv6 header from 2001:db8::<last>.
Bytes ipv6(uint8_t next, uint8_t last = 7) {
  Bytes h(40, 0);
  h[0] = 0x60;
  h[6] = next;
  h[7] = 64;
  h[8] = 0x20, h[9] = 0x01, h[10] = 0x0d, h[11] = 0xb8, h[23] = last;
  h[39] = 1;
  return h;
}

Bytes tcp(uint16_t dport, uint8_t b12, uint8_t b13) {
  Bytes h(20, 0);
  h[0] = 0xc0, h[1] = 0x01;
  h[2] = static_cast<uint8_t>(dport >> 8), h[3] = static_cast<uint8_t>(dport);
  h[12] = b12, h[13] = b13;
  return h;
}
Bytes syn(uint16_t dport) { return tcp(dport, 0x50, 0x02); }
Bytes udp(uint16_t dport) { return {0x30, 0x39, static_cast<uint8_t>(dport >> 8), static_cast<uint8_t>(dport), 0, 8, 0, 0}; }
// Generic extension header: next header, length in 8-octet units beyond the first.
Bytes ext(uint8_t next, uint8_t len8 = 0) {
  Bytes h((len8 + 1u) * 8u, 0);
  h[0] = next;
  h[1] = len8;
  return h;
}
Bytes frag(uint8_t next, uint16_t offset_units) {
  uint16_t v = static_cast<uint16_t>(offset_units << 3);
  return {next, 0, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 0, 0, 0, 1};
}
Bytes ah(uint8_t next, uint8_t len) {  // (len + 2) * 4 bytes
  Bytes h((len + 2u) * 4u, 0);
  h[0] = next;
  h[1] = len;
  return h;
}
// The header h with bytes 6-7 (flags and fragment offset) set to v.
Bytes frag4(Bytes h, uint16_t v) {
  h[6] = static_cast<uint8_t>(v >> 8), h[7] = static_cast<uint8_t>(v);
  return h;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

std::string src4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return IPAddr::FromV4(std::array<uint8_t, 4>{a, b, c, d}.data()).ToString();
}

struct Case {
  const char* name;
  int version;
  Bytes payload;
  std::string source;  // "<nil>" when empty
  int protocol;
  int port;
  int flags;
};

class DecodeTable : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeTable, Fields) {
  const Case& c = GetParam();
  Packet p = c.version == 4 ? ParseIPv4(c.payload) : ParseIPv6(c.payload);
  EXPECT_EQ(p.Source.ToString(), c.source);
  if (!p.Source.Empty()) {
    EXPECT_EQ(p.Source.len, 16) << "sources are stored in 16-byte form";
  }
  EXPECT_EQ(p.Protocol, c.protocol);
  EXPECT_EQ(p.DestPort, c.port);
  EXPECT_EQ(p.Flags.v, c.flags);
  EXPECT_EQ(p.UID, 0u);
  EXPECT_EQ(p.GID, 0u);
}

const std::array<uint8_t, 4> kSrc{198, 51, 100, 9};
const std::string kSrcText = "198.51.100.9";
const std::string kSrc6 = "2001:db8::7";

INSTANTIATE_TEST_SUITE_P(
    Packets, DecodeTable,
    ::testing::Values(
        Case{"v4_tcp_syn_443", 4, cat({ipv4(6, kSrc), syn(443)}), kSrcText, 6, 443, 2},
        Case{"v4_options_skipped", 4, cat({ipv4(6, kSrc, 6), syn(22)}), kSrcText, 6, 22, 2},
        Case{"v4_udp", 4, cat({ipv4(17, kSrc), udp(53)}), kSrcText, 17, 53, 0},
        Case{"v4_icmp_ends_walk", 4, cat({ipv4(1, kSrc), Bytes{8, 0, 0, 0}}), kSrcText, 1, 0, 0},
        Case{"v4_too_short", 4, cut(cat({ipv4(6, kSrc), syn(443)}), 19), "<nil>", 0, 0, 0},
        Case{"v4_header_only", 4, ipv4(6, kSrc), kSrcText, 6, 0, 0},
        Case{"v4_tcp_cut_after_13", 4, cut(cat({ipv4(6, kSrc), syn(443)}), 33), kSrcText, 6, 443, 0},
        Case{"v4_tcp_cut_after_3", 4, cut(cat({ipv4(6, kSrc), syn(443)}), 23), kSrcText, 6, 0, 0},
        // byte 12 low bit is NS; the data offset and reserved bits above it are cleared
        Case{"v4_ns_bit", 4, cat({ipv4(6, kSrc), tcp(80, 0xff, 0x12)}), kSrcText, 6, 80, 0x112},
        Case{"v4_all_flags", 4, cat({ipv4(6, kSrc), tcp(80, 0x51, 0xff)}), kSrcText, 6, 80, 0x1ff},
        // A later fragment's bytes are the middle of the datagram ("GET / HTTP/1.1"
        // here), not a TCP header: the protocol counts, no port, no flags. The
        // first fragment (offset 0, more fragments) is decoded as usual.
        Case{"v4_later_fragment", 4, cat({frag4(ipv4(6, kSrc), 0x2000 | 185), text("GET / HTTP/1.1\r\nHost: x")}),
             kSrcText, 6, 0, 0},
        Case{"v4_last_fragment", 4, cat({frag4(ipv4(17, kSrc), 1), udp(53)}), kSrcText, 17, 0, 0},
        Case{"v4_first_fragment", 4, cat({frag4(ipv4(6, kSrc), 0x2000), syn(443)}), kSrcText, 6, 443, 2},
        // An encapsulated header's source is text its sender wrote: the
        // packet stays the outer sender's, with what the tunnel carries.
        Case{"v4_in_v4_later_fragment", 4, cat({ipv4(4, kSrc), frag4(ipv4(6, {203, 0, 113, 5}), 3), syn(443)}),
             kSrcText, 6, 0, 0},
        Case{"v4_in_v4_outer_source", 4, cat({ipv4(4, kSrc), ipv4(17, {203, 0, 113, 5}), udp(123)}), kSrcText, 17,
             123, 0},
        Case{"v6_in_v4_outer_source", 4, cat({ipv4(41, kSrc), ipv6(6), syn(25)}), kSrcText, 6, 25, 2},
        Case{"v4_in_v4_in_v4_outer_source", 4,
             cat({ipv4(4, kSrc), ipv4(4, {203, 0, 113, 5}), ipv4(6, {192, 0, 2, 55}), syn(22)}), kSrcText, 6, 22, 2},
        // a header length below 20 is used as is: ihl 1 puts TCP at byte 4
        Case{"v4_short_ihl_used", 4, ipv4(6, kSrc, 1), kSrcText, 6, 0x4000, 0},
        // ihl 0 would hand the same header to the next decoder forever
        Case{"v4_zero_ihl_in_ip_stops", 4, cat({ipv4(4, kSrc, 0), syn(1)}), kSrcText, 4, 0, 0},
        Case{"v4_ihl_past_end", 4, cut(ipv4(6, kSrc, 15), 40), kSrcText, 6, 0, 0},
        Case{"v6_tcp", 6, cat({ipv6(6), syn(8443)}), kSrc6, 6, 8443, 2},
        Case{"v6_too_short", 6, cut(ipv6(6), 39), "<nil>", 0, 0, 0},
        Case{"v6_header_only", 6, ipv6(6), kSrc6, 6, 0, 0},
        Case{"v6_hop_by_hop_then_tcp", 6, cat({ipv6(0), ext(6), syn(443)}), kSrc6, 6, 443, 2},
        Case{"v6_chain_of_ext", 6, cat({ipv6(0), ext(60, 1), ext(43), ext(17), udp(514)}), kSrc6, 17, 514, 0},
        Case{"v6_ext_runs_past_end", 6, cat({ipv6(60), ext(6, 3)}), kSrc6, 6, 0, 0},
        Case{"v6_ext_unknown_next", 6, cat({ipv6(60), ext(59), syn(1)}), kSrc6, 59, 0, 0},
        Case{"v6_ext_one_byte", 6, cat({ipv6(0), Bytes{6}}), kSrc6, 0, 0, 0},
        Case{"v6_first_fragment", 6, cat({ipv6(44), frag(6, 0), syn(443)}), kSrc6, 6, 443, 2},
        Case{"v6_later_fragment", 6, cat({ipv6(44), frag(6, 185), syn(443)}), kSrc6, 6, 0, 0},
        Case{"v6_fragment_without_body", 6, cat({ipv6(44), frag(17, 0)}), kSrc6, 17, 0, 0},
        Case{"v6_fragment_of_esp", 6, cat({ipv6(44), frag(50, 0), Bytes(8, 0)}), kSrc6, 50, 0, 0},
        Case{"v6_esp", 6, cat({ipv6(50), Bytes(16, 0xaa)}), kSrc6, 50, 0, 0},
        Case{"v6_icmpv6", 6, cat({ipv6(58), Bytes{128, 0, 0, 0}}), kSrc6, 58, 0, 0},
        Case{"v6_ah_then_udp", 6, cat({ipv6(51), ah(17, 4), udp(500)}), kSrc6, 17, 500, 0},
        Case{"v6_in_v6_outer_source", 6, cat({ipv6(41, 7), ipv6(17, 9), udp(53)}), kSrc6, 17, 53, 0},
        Case{"v4_in_v6_outer_source", 6, cat({ipv6(4), ipv4(6, kSrc), syn(3389)}), kSrc6, 6, 3389, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Cutting a TCP packet anywhere fills exactly the fields whose bytes are there.
TEST(Decode, EveryCutOfATcpPacket) {
  Bytes full4 = cat({ipv4(6, kSrc), tcp(443, 0x50, 0x12)});
  for (size_t n = 0; n <= full4.size(); ++n) {
    SCOPED_TRACE(n);
    Packet p = ParseIPv4(cut(full4, n));
    EXPECT_EQ(p.Source.Empty(), n < 20);
    EXPECT_EQ(p.Protocol, n < 20 ? 0 : 6);
    EXPECT_EQ(p.DestPort, n >= 24 ? 443 : 0);
    EXPECT_EQ(p.Flags.v, n >= 34 ? 0x12 : 0);
  }
  Bytes full6 = cat({ipv6(0), ext(6), tcp(443, 0x50, 0x12)});
  for (size_t n = 0; n <= full6.size(); ++n) {
    SCOPED_TRACE(n);
    Packet p = ParseIPv6(cut(full6, n));
    EXPECT_EQ(p.Source.Empty(), n < 40);
    EXPECT_EQ(p.Protocol, n < 42 ? 0 : 6);  // hop-by-hop is protocol 0 too
    EXPECT_EQ(p.DestPort, n >= 52 ? 443 : 0);
    EXPECT_EQ(p.Flags.v, n >= 62 ? 0x12 : 0);
  }
}

TEST(Decode, FlagAccessorsMatchBits) {
  Packet p = ParseIPv4(cat({ipv4(6, kSrc), tcp(1, 0x01, 0x02 | 0x10)}));
  EXPECT_TRUE(p.Flags.Ns());
  EXPECT_TRUE(p.Flags.Syn());
  EXPECT_TRUE(p.Flags.Ack());
  EXPECT_FALSE(p.Flags.Fin() || p.Flags.Rst() || p.Flags.Psh() || p.Flags.Urg() || p.Flags.Ece() ||
               p.Flags.Cwr());
}

}  // namespace
}  // namespace evr::nflog
