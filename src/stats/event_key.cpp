/*
 * Packs what a rule groups by into small comparable keys and turns keys back into address text.
 * The packet functions choose the source address or the owner ids. Text reverses the packing of
 * ipKey, while owner ids give no text.
 */
#include "stats/event_key.h"

namespace evr::stats {

eventKey ipKey(const IPAddr& addr) {
  eventKey k;
  if (addr.Is4()) {
    const uint8_t* v = addr.V4();
    k.kind = eventKey::kIPv4;
    k.a = (uint64_t(v[0]) << 24) | (uint64_t(v[1]) << 16) | (uint64_t(v[2]) << 8) | v[3];
  } else if (addr.len == 16) {
    k.kind = eventKey::kIPv6Net;
    // Takes the first eight bytes, most significant first: 2001:db8:0:5::1 and 2001:db8:0:5:ffff::
    // both give a = 0x20010db800000005.
    for (int i = 0; i < 8; ++i) k.a = (k.a << 8) | addr.b[i];
  }
  return k;
}

eventKey uidGIDKey(uint64_t uid, uint64_t gid) {
  eventKey k;
  k.kind = eventKey::kUIDGID;
  k.a = uid;
  k.b = gid;
  return k;
}

eventKey inPacketEventKey(const nflog::Packet& p) { return ipKey(p.Source); }
eventKey outPacketEventKey(const nflog::Packet& p) { return uidGIDKey(p.UID, p.GID); }

std::string eventKey::Text() const {
  switch (kind) {
    case kIPv4: {
      uint8_t v[4] = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
      return IPAddr::FromV4(v).ToString();
    }
    case kIPv6Net: {
      uint8_t b16[16] = {};
      for (int i = 0; i < 8; ++i) b16[i] = uint8_t(a >> (56 - 8 * i));
      return IPAddr::FromV6(b16).ToString() + "/64";
    }
    case kUIDGID:
      return "";
    case kNil:
    default:
      return "<nil>";
  }
}

std::string to64network(const IPAddr& a) { return ipKey(a).Text(); }

}  // namespace evr::stats
