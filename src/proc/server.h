// The host snapshot sent every 15 minutes under "SERVER_STATS": load, TCP and
// UDP connection counts per address family and seven memory figures.
// submitStats runs on the host-statistics task; it shares only the sender.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/sender.h"
#include "core/clock.h"
#include "proc/net/net.h"
#include "proc/proc.h"

namespace evr::proc {

struct Network {
  int64_t TCPIPv4 = 0;
  int64_t TCPIPv6 = 0;
  int64_t UDPIPv4 = 0;
  int64_t UDPIPv6 = 0;
};

// Memory figures in kB; -1 marks figures from a /proc/meminfo with a wrong unit.
struct Memory {
  int64_t MemTotal = 0;
  int64_t MemFree = 0;
  int64_t MemBuffered = 0;
  int64_t MemCached = 0;
  int64_t MemShared = 0;
  int64_t MemSwapTotal = 0;
  int64_t MemSwapFree = 0;

  void Invalidate();
};

struct Server {
  int64_t Timestamp = 0;  // Unix seconds
  float Load15Min = 0;
  Network network;
  Memory memory;

  void Invalidate() { memory.Invalidate(); }
  // The JSON object sent: network and memory keys at the top level.
  std::string JSON() const;
};

// Counts tracked TCP/UDP connections per address family.
Network NewNetwork(const std::vector<net::Connection>& conns);
Memory NewMemory(const MemInfo& m);

// Never fail: they log and fall back (zero, or -1 for a memory unit error).
Network readNetwork(std::string_view root = "/");
Memory readMemory(std::string_view root = "/");

// Reads the host and sends one snapshot; failures are logged, not returned.
void submitStats(api::Sender& sender, std::string_view root = "/", Clock& clock = SystemClock());

}  // namespace evr::proc
