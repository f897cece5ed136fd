// Packet: one decoded firewall-logged packet; PacketSink: the counting end of
// one rule, fed directly on the listener's receiving thread; PacketConsumers:
// rule name -> that rule's sink. The tables are filled before any packet
// arrives and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/consumers.h"
#include "core/ipaddr.h"

namespace evr::nflog {

using IPProtocol = uint8_t;

// Low 9 bits of TCP header bytes 12-13.
struct TCPFlags {
  uint16_t v = 0;
  bool Fin() const { return v & 1; }
  bool Syn() const { return v & 2; }
  bool Rst() const { return v & 4; }
  bool Psh() const { return v & 8; }
  bool Ack() const { return v & 16; }
  bool Urg() const { return v & 32; }
  bool Ece() const { return v & 64; }
  bool Cwr() const { return v & 128; }
  bool Ns() const { return v & 256; }
};

struct Packet {
  IPAddr Source;             // IPv4 in mapped 16-byte form; empty when the header was too short
  IPProtocol Protocol = 0;   // last protocol / next-header value reached
  uint16_t DestPort = 0;
  TCPFlags Flags;
  uint64_t UID = 0;
  uint64_t GID = 0;
  // Its place in the datagram being counted (BatchJournal), or kNoIndex.
  uint32_t Index = UINT32_MAX;
};

// Where the packets of one rule are counted. The receiving thread brackets the
// packets of one kernel batch that belong to the rule with Begin and End and
// hands each one to Count in between: Begin takes the rule's lock and reads
// the clock, so a flood costs one lock and one clock reading per rule and
// batch, and no thread hand-off or wake-up per packet. Begin and End are
// called on one thread, End exactly once after every Begin.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual void Begin() = 0;
  virtual void Count(const Packet& p) = 0;
  virtual void End() = 0;
};

using PacketConsumers = ConsumerTable<PacketSink>;

}  // namespace evr::nflog
