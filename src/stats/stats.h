// Per-key event counters of the rule processors: PacketStats for firewall-
// logged packets, RequestStats for blocked web requests, and the bounded port
// set a PacketStats carries, with their text (String) and JSON forms.
// Plain values: each record belongs to one rule and is created, changed and
// encoded by one thread at a time (under the rule's lock, or on the rule's
// processor thread). nowFn is set only before threads start.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "nflog/packet.h"
#include "reqwarden/request.h"

namespace evr::stats {

// The single clock of this package (wall-clock time). Tests replace it before
// any processor thread runs.
using NowFunc = SysTime (*)();
extern NowFunc nowFn;
SysTime systemNow();

// The zero time: LastSeen before the first event. Its Unix seconds are those
// of 0001-01-01T00:00:00Z.
inline constexpr SysTime kZeroTime = SysTime::min();
inline constexpr int64_t kZeroTimeUnix = -62135596800;
int64_t unixOrZero(SysTime t);

// A time with the zone it is shown in: the local zone of the host, or the
// fixed offset the time was stated with.
struct statsTime {
  SysTime time{};
  int32_t offset_seconds = 0;
  bool local = true;  // offset_seconds is ignored when set

  static statsTime Local(SysTime t) { return statsTime{t, 0, true}; }
  static statsTime Zoned(const reqwarden::ZonedTime& z) { return statsTime{z.time, z.offset_seconds, false}; }
};
// RFC 3339 text with seconds, no fraction; "Z" for a zero offset.
std::string formatRFC3339(const statsTime& t);

// A set of destination ports holding at most limit members (limit <= kMaxLimit).
class limitedSet {
 public:
  static constexpr int kMaxLimit = 40;
  explicit limitedSet(int limit = kMaxLimit);

  // False when the port is already a member or the set is full.
  bool Add(uint16_t port) {
    for (uint8_t i = 0; i < n_; ++i)
      if (m_[i] == port) return false;
    if (n_ >= limit_) return false;
    m_[n_++] = port;
    return true;
  }
  // Members in ascending order; empty for an empty set.
  std::vector<uint16_t> Values() const;
  int Len() const { return n_; }
  int limit() const { return limit_; }
  bool Full() const { return n_ == limit_; }
  // Whether the set is whole as stored (memory another process left).
  bool Sane() const { return limit_ <= kMaxLimit && n_ <= limit_; }

 private:
  std::array<uint16_t, kMaxLimit> m_{};
  uint8_t n_ = 0;
  uint8_t limit_ = 0;
};
limitedSet newLimitedSet(int limit);

// A run of consecutive ports.
struct pair {
  uint16_t start = 0;
  uint16_t end = 0;
  std::string String() const;
};

inline constexpr const char* tcpFlagNames[9] = {"NS", "CWR", "ECE", "URG", "ACK", "PSH", "RST", "SYN", "FIN"};

std::string formatPorts(const limitedSet& s);
std::string formatFlags(const std::array<uint32_t, 9>& flags);

struct PacketStats {
  uint32_t TCPWithFlags = 0;
  uint32_t TCPWithoutFlags = 0;
  uint32_t UDP = 0;
  uint32_t OtherProtocol = 0;
  uint32_t UnknownProtocol = 0;
  std::array<uint32_t, 9> TCPFlags{};  // NS, CWR, ECE, URG, ACK, PSH, RST, SYN, FIN
  limitedSet DestinationPorts{40};
  statsTime FirstSeen;
  SysTime LastSeen = kZeroTime;

  // Counts one packet, dated now (nowFn when not given).
  void Process(const nflog::Packet& p) { ProcessAt(p, nowFn()); }
  void ProcessAt(const nflog::Packet& p, SysTime now) {
    switch (p.Protocol) {
      case 0: case 43: case 44: case 51: case 60: case 135: case 139: case 140:
        ++UnknownProtocol;
        break;
      case 6:
        if (p.Flags.v != 0) {
          ++TCPWithFlags;
          // bit 8 (NS) is counter 0, bit 0 (FIN) counter 8
          for (uint16_t v = p.Flags.v & 0x1ff; v != 0; v &= v - 1) ++TCPFlags[8 - __builtin_ctz(v)];
        } else {
          ++TCPWithoutFlags;
        }
        break;
      case 17:
        ++UDP;
        break;
      default:
        ++OtherProtocol;
    }
    if (p.DestPort != 0) DestinationPorts.Add(p.DestPort);
    LastSeen = LastSeen == kZeroTime ? FirstSeen.time : now;
  }
  // Adds other's counters; its ports join in ascending order while room is left.
  void Merge(const PacketStats& other);
  bool IsZero() const;
  uint64_t CountTotal() const {
    return uint64_t(TCPWithFlags) + TCPWithoutFlags + UDP + OtherProtocol + UnknownProtocol;
  }
  int64_t LastTimestamp() const { return unixOrZero(LastSeen); }
  std::string String() const;
  void MarshalJSON(JSONWriter& w) const;
  std::string MarshalJSON() const;
};
PacketStats newPacketStats();

struct RequestStats {
  uint32_t Total = 0;
  statsTime FirstSeen;
  SysTime LastSeen = kZeroTime;

  // Counts one request, dated by the time the request states.
  void Process(const reqwarden::Request& r) {
    ++Total;
    LastSeen = LastSeen == kZeroTime ? FirstSeen.time : r.Time.time;
  }
  // Adds other's Total only.
  void Merge(const RequestStats& other) { Total += other.Total; }
  bool IsZero() const { return Total == 0; }
  uint64_t CountTotal() const { return Total; }
  int64_t LastTimestamp() const { return unixOrZero(LastSeen); }
  std::string String() const;
  void MarshalJSON(JSONWriter& w) const;
  std::string MarshalJSON() const;
};
RequestStats newRequestStats(statsTime firstSeen);

}  // namespace evr::stats
