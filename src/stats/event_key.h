// The keys of a rule's table: a source address (IPv4, or the /64 network of
// an IPv6 source) or the owner ids of an outgoing packet, compared by value
// in 16 bytes and a kind. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

#include "core/ipaddr.h"
#include "nflog/packet.h"

namespace evr::stats {

struct Incident;

// Key text of an address: dotted IPv4 (also for the mapped form), the /64
// network in RFC 5952 text with "/64" for IPv6, "<nil>" when neither.
std::string to64network(const IPAddr& a);

// A table key compared by value: an address (IPv4, or an IPv6 /64 network,
// or the "<nil>" key) or a pair of owner ids, in 16 bytes and a kind.
struct eventKey {
  enum Kind : uint8_t { kNil = 0, kIPv4 = 1, kIPv6Net = 2, kUIDGID = 3 };
  uint64_t a = 0;  // IPv4: the address; IPv6: the first 64 bits; UIDGID: uid
  uint64_t b = 0;  // UIDGID: gid
  Kind kind = kNil;

  friend bool operator==(const eventKey& x, const eventKey& y) {
    return x.kind == y.kind && x.a == y.a && x.b == y.b;
  }
  // The address key text (to64network of the address); "" for owner ids.
  std::string Text() const;
  // Writes the key into an incident: the address text with ids 0, or the ids
  // leaving the address as it is.
  void FillIncident(Incident& inc) const;
};
eventKey ipKey(const IPAddr& a);
eventKey uidGIDKey(uint64_t uid, uint64_t gid);
eventKey inPacketEventKey(const nflog::Packet& p);
eventKey outPacketEventKey(const nflog::Packet& p);

}  // namespace evr::stats
