// Packet: one decoded firewall-logged packet, queued by value to the rule
// processors; PacketConsumers: rule name -> that rule's bounded packet queue.
// The tables are filled before any producer runs and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/chan.h"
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
};

using PacketQueue = Chan<Packet>;

class PacketConsumers : public std::map<std::string, std::shared_ptr<PacketQueue>, std::less<>> {
 public:
  // Closes every queue in the table.
  void Close() {
    for (auto& [name, q] : *this) q->Close();
  }
};

}  // namespace evr::nflog
