// Test helpers of the stats package: a settable clock behind nowFn and
// packet/request builders.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/ipaddr.h"
#include "nflog/packet.h"
#include "reqwarden/request.h"
#include "stats/stats.h"

namespace evr::stats::testutil {

inline constexpr int64_t kT0 = 1700000000;  // 2023-11-14T22:13:20Z

inline std::atomic<int64_t>& fakeNanos() {
  static std::atomic<int64_t> v{kT0 * 1000000000};
  return v;
}
inline SysTime fakeNow() { return SysTime(std::chrono::nanoseconds(fakeNanos().load())); }
inline void setNow(SysTime t) { fakeNanos().store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()); }
inline SysTime at(int64_t unix) { return SysTime(std::chrono::seconds(unix)); }

// Installs the fake clock (at kT0) and a fixed local zone for one test.
class FakeTime {
 public:
  explicit FakeTime(const char* tz = "UTC0") {
    setenv("TZ", tz, 1);
    tzset();
    setNow(at(kT0));
    nowFn = &fakeNow;
  }
  ~FakeTime() { nowFn = &systemNow; }
};

inline nflog::Packet pkt(const char* src, uint8_t proto, uint16_t port = 0, uint16_t flags = 0, uint64_t uid = 0,
                         uint64_t gid = 0) {
  nflog::Packet p;
  p.Source = IPAddr::Parse(src);
  p.Protocol = proto;
  p.DestPort = port;
  p.Flags.v = flags;
  p.UID = uid;
  p.GID = gid;
  return p;
}

inline reqwarden::Request req(const char* ip, SysTime t, int32_t offset = 0, const char* list = "black") {
  reqwarden::Request r;
  r.IP = IPAddr::Parse(ip);
  r.List = list;
  r.Time = reqwarden::ZonedTime{t, offset};
  return r;
}

}  // namespace evr::stats::testutil
