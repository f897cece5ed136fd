// IPAddr: a small value type for an IP address: empty, 4 bytes, or 16 bytes
// (IPv4 addresses usually travel in the IPv4-mapped 16-byte form ::ffff:a.b.c.d).
// Plain value; no synchronisation needed.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace evr {

struct IPAddr {
  // Bytes 8-11 of an IPv4-mapped IPv6 address (0, 0, 0xff, 0xff), read as one
  // native-order word.
  static constexpr uint32_t kMappedMarker = std::endian::native == std::endian::little ? 0xffff0000u : 0x0000ffffu;

  uint8_t len = 0;  // 0 (empty), 4 or 16
  std::array<uint8_t, 16> b{};

  // 16-byte mapped form of a.b.c.d.
  static IPAddr FromV4(const uint8_t* four) {
    IPAddr a;
    a.len = 16;
    a.b[10] = 0xff;
    a.b[11] = 0xff;
    std::memcpy(&a.b[12], four, 4);
    return a;
  }
  static IPAddr FromV6(const uint8_t* sixteen) {
    IPAddr a;
    a.len = 16;
    std::memcpy(a.b.data(), sixteen, 16);
    return a;
  }
  // Parses dotted IPv4 (stored mapped) or IPv6 text; empty on failure.
  static IPAddr Parse(std::string_view text);

  bool Empty() const { return len == 0; }
  // 4 bytes, or 16 bytes in the IPv4-mapped form.
  // IPv4, or IPv6 in the IPv4-mapped form ::ffff:a.b.c.d. Inline: the packet
  // path asks it several times per packet.
  bool Is4() const {
    if (len == 4) return true;
    if (len != 16) return false;
    uint64_t lo;
    uint32_t mid;
    std::memcpy(&lo, b.data(), 8);
    std::memcpy(&mid, b.data() + 8, 4);
    return lo == 0 && mid == kMappedMarker;
  }
  // Pointer to the 4 IPv4 bytes; only when Is4().
  const uint8_t* V4() const { return len == 4 ? b.data() : b.data() + 12; }
  // Dotted text for IPv4 (mapped too), RFC 5952 text for IPv6, "<nil>" when empty.
  std::string ToString() const;

  friend bool operator==(const IPAddr& x, const IPAddr& y) {
    return x.len == y.len && std::memcmp(x.b.data(), y.b.data(), x.len) == 0;
  }
};

}  // namespace evr
