/*
 * Gathers load, connection counts and memory figures from files below a root directory and sends
 * them as one flat JSON object. submitStats drives it: each part is read on its own, and a part
 * that fails is logged and replaced by fallback values, so the snapshot still goes out. Nothing is
 * kept between calls.
 */
#include "proc/server.h"

#include <algorithm>

#include "core/json.h"
#include "logger/logger.h"

namespace evr::proc {

namespace {
// Compared with the numeric columns of a conntrack entry, not with its protocol names.
constexpr uint8_t kNFProtoIPv4 = 2;
constexpr uint8_t kNFProtoIPv6 = 10;
constexpr uint8_t kIPProtoTCP = 6;
constexpr uint8_t kIPProtoUDP = 17;
}  // namespace

// Sets every figure to -1, which no real size can be, whereas 0 may also mean a missing key.
void Memory::Invalidate() {
  MemTotal = MemFree = MemBuffered = MemCached = MemShared = MemSwapTotal = MemSwapFree = -1;
}

std::string Server::JSON() const {
  JSONWriter w;
  w.BeginObject();
  w.Key("timestamp");
  w.Int(Timestamp);
  w.Key("load_avg_15min");
  // Written as a float: 1.3 comes out as 1.3, without the extra digits a widening to double would
  // show.
  w.Float32(Load15Min);
  const std::pair<const char*, int64_t> ints[] = {
      {"connections_tcp_ipv4", network.TCPIPv4}, {"connections_tcp_ipv6", network.TCPIPv6},
      {"connections_udp_ipv4", network.UDPIPv4}, {"connections_udp_ipv6", network.UDPIPv6},
      {"memory_total_kb", memory.MemTotal},      {"memory_free_kb", memory.MemFree},
      {"memory_buffered_kb", memory.MemBuffered}, {"memory_cached_kb", memory.MemCached},
      {"memory_shared_kb", memory.MemShared},    {"memory_swap_total_kb", memory.MemSwapTotal},
      {"memory_swap_free_kb", memory.MemSwapFree},
  };
  for (auto& [key, v] : ints) {
    w.Key(key);
    w.Int(v);
  }
  w.EndObject();
  return w.Take();
}

// Entries of another family or transport, such as ICMP, are skipped.
Network NewNetwork(const std::vector<net::Connection>& conns) {
  Network n;
  for (const net::Connection& c : conns) {
    if (c.NetworkProtocol == kNFProtoIPv4) {
      if (c.TransportProtocol == kIPProtoTCP) ++n.TCPIPv4;
      if (c.TransportProtocol == kIPProtoUDP) ++n.UDPIPv4;
    } else if (c.NetworkProtocol == kNFProtoIPv6) {
      if (c.TransportProtocol == kIPProtoTCP) ++n.TCPIPv6;
      if (c.TransportProtocol == kIPProtoUDP) ++n.UDPIPv6;
    }
  }
  return n;
}

Memory NewMemory(const MemInfo& m) {
  // Filled by position, so the order must match the fields of Memory. The casts are needed because
  // braces reject narrowing from unsigned.
  return Memory{static_cast<int64_t>(m.MemTotal),  static_cast<int64_t>(m.MemFree),
                static_cast<int64_t>(m.Buffers),   static_cast<int64_t>(m.Cached),
                static_cast<int64_t>(m.Shmem),     static_cast<int64_t>(m.SwapTotal),
                static_cast<int64_t>(m.SwapFree)};
}

Network readNetwork(std::string_view root) {
  std::vector<net::Connection> conns;
  auto tracked = net::ReadNFConntrack(root);
  if (tracked.ok()) {
    conns = std::move(*tracked);
  } else if (!tracked.error().IsNotFound()) {
    logger::S().Errorf("failed to read nf_conntrack: {}", tracked.error());
  }
  Network n = NewNetwork(conns);

  int64_t tcp = 0, tcp6 = 0;
  auto t4 = net::CountTCP(root);
  if (t4.ok()) {
    tcp = *t4;
  } else {
    logger::S().Errorf("failed to count tcp sockets: {}", t4.error());
  }
  auto t6 = net::CountTCP6(root);
  if (t6.ok()) {
    tcp6 = *t6;
  } else if (!t6.error().IsNotFound()) {
    logger::S().Errorf("failed to count tcp6 sockets: {}", t6.error());
  }
  // Takes the larger source per family: 121 tracked against 300 table lines gives 300. UDP has
  // conntrack as its only source.
  n.TCPIPv4 = std::max(n.TCPIPv4, tcp);
  n.TCPIPv6 = std::max(n.TCPIPv6, tcp6);
  return n;
}

Memory readMemory(std::string_view root) {
  MemInfo info;
  auto m = ReadMemInfo(root);
  if (m.ok()) {
    info = *m;
  } else {
    logger::S().Errorf("failed to read memory info: {}", m.error());
  }
  Memory mem = NewMemory(info);
  // Only a wrong unit yields -1; after other failures, such as a missing file, the zeros stay.
  if (!m.ok() && m.error().As<IncorrectUnitError>()) mem.Invalidate();
  return mem;
}

void submitStats(api::Sender& sender, std::string_view root, Clock& clock) {
  logger::S().Info("submitting stats");
  LoadAvg load;
  auto l = ReadLoadAvg(root);
  if (l.ok()) {
    load = *l;
  } else {
    logger::S().Errorf("failed to read average load: {}", l.error());
  }
  const SysTime now = clock.Now();
  Server s;
  s.network = readNetwork(root);
  s.memory = readMemory(root);
  s.Timestamp = UnixSeconds(now);
  s.Load15Min = static_cast<float>(load.Last15Min);
  if (Error e = sender.Send(api::kMethodServerStats, s.JSON())) {
    logger::S().Errorf("error sending server stats: {}", e);
    return;
  }
  logger::S().Info("stats submitted");
}

}  // namespace evr::proc
