/*
 * Supplies the clock, the per-key counters and their two renderings, a readable line and JSON.
 * Times are turned into calendar dates by integer arithmetic here; the C library is asked only for
 * the local offset. Ports are kept in a bounded set whose Values gives a sorted copy, and the run
 * detection in formatPorts depends on that order. Both renderings of a record read the same
 * counters, but the text leaves out what is zero while the JSON writes every key.
 */
#include "stats/stats.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace evr::stats {

SysTime systemNow() { return std::chrono::system_clock::now(); }

// The code here reads the time through this pointer, so replacing it changes the clock for new
// records too. It is a plain pointer with no synchronisation of its own.
NowFunc nowFn = &systemNow;

int64_t unixOrZero(SysTime t) { return t == kZeroTime ? kZeroTimeUnix : UnixSeconds(t); }

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Shifts day 0 to 1 March of year 0, so that a leap day falls at the end of a counted year. Day
  // 0 of 1970 becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of that
  // year.
  z += 719468;
  // Division truncates toward zero, so a negative z is lowered first to land in the era below: -1
  // gives era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0. Day 306 gives mp 10 and d 1, which is 1 January.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so 1969 becomes
  // 1970 here.
  if (m <= 2) ++y;
}

// The offset is the one in force at that instant, so daylight saving is included; a failed
// conversion counts as UTC.
int32_t localOffset(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Rounds down where C++ division would round toward zero: floorDiv(-1, 86400) is -1, so one second
// before 1970 becomes second 86399 of the previous day, 23:59:59.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string formatRFC3339(const statsTime& t) {
  int64_t unix = std::chrono::floor<std::chrono::seconds>(t.time.time_since_epoch()).count();
  int32_t off = t.local ? localOffset(unix) : t.offset_seconds;
  // Adding the offset first lets the date arithmetic, which knows no zones, yield the local
  // calendar day.
  int64_t local = unix + off;
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, d, secs / 3600, secs / 60 % 60, secs % 60);
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the divisions work on the magnitude: -12600 gives 3 and
    // 30, printed as -03:30.
    int32_t a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

// Clamping comes before the narrowing cast, which alone would turn 256 into 0.
limitedSet::limitedSet(int limit) : limit_(static_cast<uint8_t>(std::clamp(limit, 0, kMaxLimit))) {}

limitedSet newLimitedSet(int limit) { return limitedSet(limit); }

std::vector<uint16_t> limitedSet::Values() const {
  // Only the first n_ places of m_ are in use. The copy is sorted and the set keeps its own order.
  std::vector<uint16_t> v(m_.begin(), m_.begin() + n_);
  std::sort(v.begin(), v.end());
  return v;
}

std::string pair::String() const {
  if (start == end) return fmt::format("{}", start);
  return fmt::format("{}-{}", start, end);
}

std::string formatPorts(const limitedSet& s) {
  std::vector<uint16_t> v = s.Values();
  if (v.empty()) return "{}";
  std::vector<pair> runs;
  for (uint16_t p : v) {
    // A port right after the last run's end extends that run: 80, 81, 82, 443 become {80-82,443}.
    if (!runs.empty() && runs.back().end + 1 == p) {
      runs.back().end = p;
    } else {
      runs.push_back(pair{p, p});
    }
  }
  std::string out = "{";
  if (runs.size() <= 5) {
    for (size_t i = 0; i < runs.size(); ++i) {
      if (i) out += ',';
      out += runs[i].String();
    }
  } else {
    size_t n = runs.size();
    // Beyond five runs only the outer two on each side are shown: 1, 3, 5, 7, 9, 11 print as
    // {1,3,...,9,11}.
    out += runs[0].String() + "," + runs[1].String() + ",...," + runs[n - 2].String() + "," + runs[n - 1].String();
  }
  out += '}';
  // A full set may have missed further ports, so its limit is given as a lower bound.
  if (s.Full()) out += fmt::format(" >={}", s.limit());
  return out;
}

std::string formatFlags(const std::array<uint32_t, 9>& flags) {
  std::string out = "{";
  // The index cannot decide on the comma, because leading flags with a zero count are skipped.
  bool first = true;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] == 0) continue;
    if (!first) out += ',';
    first = false;
    out += fmt::format("{}:{}", tcpFlagNames[i], flags[i]);
  }
  out += '}';
  return out;
}

PacketStats newPacketStats() {
  PacketStats s;
  s.FirstSeen = statsTime::Local(nowFn());
  return s;
}

void PacketStats::Merge(const PacketStats& o) {
  TCPWithFlags += o.TCPWithFlags;
  TCPWithoutFlags += o.TCPWithoutFlags;
  UDP += o.UDP;
  OtherProtocol += o.OtherProtocol;
  UnknownProtocol += o.UnknownProtocol;
  for (size_t i = 0; i < TCPFlags.size(); ++i) TCPFlags[i] += o.TCPFlags[i];
  // The counters above are added even when the ports cannot grow. FirstSeen stays this record's
  // own.
  if (o.DestinationPorts.Len() == 0 || DestinationPorts.Full()) return;
  // Values come in ascending order, so when room runs out the lowest ports of o were tried first.
  for (uint16_t p : o.DestinationPorts.Values()) {
    DestinationPorts.Add(p);
    if (DestinationPorts.Full()) break;
  }
}

// FirstSeen is ignored: a fresh record has one and still counts as zero.
bool PacketStats::IsZero() const {
  if (TCPWithFlags || TCPWithoutFlags || UDP || OtherProtocol || UnknownProtocol) return false;
  for (uint32_t f : TCPFlags)
    if (f) return false;
  return DestinationPorts.Len() == 0;
}

std::string PacketStats::String() const {
  std::string out = "first seen: " + formatRFC3339(FirstSeen);
  if (uint64_t t = CountTotal()) out += fmt::format(", total pckts: {}", t);
  if (uint64_t t = uint64_t(TCPWithFlags) + TCPWithoutFlags) out += fmt::format(", TCP pckts: {}", t);
  if (UDP) out += fmt::format(", UDP pckts: {}", UDP);
  if (OtherProtocol) out += fmt::format(", other proto: {}", OtherProtocol);
  if (UnknownProtocol) out += fmt::format(", unknown proto: {}", UnknownProtocol);
  if (DestinationPorts.Len()) out += ", ports: " + formatPorts(DestinationPorts);
  // One nonzero flag is enough to print the whole list, once.
  for (uint32_t f : TCPFlags) {
    if (f) {
      out += ", TCP flags: " + formatFlags(TCPFlags);
      break;
    }
  }
  return out;
}

namespace {
uint32_t cut32(const statsTime& t) {
  // Floors to whole seconds, then keeps the low 32 bits of the count.
  return static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(t.time.time_since_epoch()).count());
}
}  // namespace

void PacketStats::MarshalJSON(JSONWriter& w) const {
  w.BeginObject();
  w.Key("times");
  w.Uint(CountTotal());
  w.Key("iptables_tcp_pckts");
  w.Uint(uint64_t(TCPWithFlags) + TCPWithoutFlags);
  w.Key("iptables_udp_pckts");
  w.Uint(UDP);
  w.Key("iptables_other_proto_pckts");
  w.Uint(OtherProtocol);
  w.Key("iptables_unknown_proto_pckts");
  w.Uint(UnknownProtocol);
  w.Key("iptables_tcp_flags");
  w.BeginArray();
  // Zero counts are written too, since a reader can tell the flags apart only by position.
  for (uint32_t f : TCPFlags) w.Uint(f);
  w.EndArray();
  w.Key("iptables_ports");
  // No ports are written as null, not as an empty array.
  if (DestinationPorts.Len() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (uint16_t p : DestinationPorts.Values()) w.Uint(p);
    w.EndArray();
  }
  w.Key("cevr_first_seen");
  w.Uint(cut32(FirstSeen));
  w.EndObject();
}

std::string PacketStats::MarshalJSON() const {
  JSONWriter w;
  MarshalJSON(w);
  return w.Take();
}

RequestStats newRequestStats(statsTime firstSeen) {
  RequestStats s;
  s.FirstSeen = firstSeen;
  return s;
}

std::string RequestStats::String() const {
  std::string out = "first seen: " + formatRFC3339(FirstSeen);
  if (Total) out += fmt::format(", total requests: {}", Total);
  return out;
}

void RequestStats::MarshalJSON(JSONWriter& w) const {
  w.BeginObject();
  w.Key("times");
  w.Uint(Total);
  w.Key("cevr_first_seen");
  w.Uint(cut32(FirstSeen));
  w.EndObject();
}

std::string RequestStats::MarshalJSON() const {
  JSONWriter w;
  MarshalJSON(w);
  return w.Take();
}

}  // namespace evr::stats
