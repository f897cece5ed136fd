/*
 * Converts between text and IPAddr through inet_pton and inet_ntop; parsed IPv4 is kept in the
 * mapped 16-byte form.
 */
#include "core/ipaddr.h"

#include <arpa/inet.h>

namespace evr {

IPAddr IPAddr::Parse(std::string_view text) {
  char buf[INET6_ADDRSTRLEN + 1];
  // inet_pton needs a terminated string, so one byte of buf stays free.
  if (text.empty() || text.size() >= sizeof buf) return {};
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  uint8_t out[16];
  if (inet_pton(AF_INET, buf, out) == 1) return FromV4(out);
  if (inet_pton(AF_INET6, buf, out) == 1) return FromV6(out);
  return {};
}

std::string IPAddr::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) {
    inet_ntop(AF_INET, V4(), buf, sizeof buf);
    return buf;
  }
  if (len == 16) {
    inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
    return buf;
  }
  return "<nil>";
}

}  // namespace evr
