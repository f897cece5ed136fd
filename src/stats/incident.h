// Incident, the record one rule submits for a key or for its aggregate, and
// incidentBuilder, which turns a rule's table into incidents (with sentBook,
// the memory of when each key was last reported). Not synchronised: a
// builder belongs to its rule, used under the rule's lock or on its
// processor thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "stats/event_key.h"
#include "stats/limited_map.h"
#include "stats/stats.h"

namespace evr::stats {

using blockMethod = std::string;
inline constexpr char kBlockMethodIptables[] = "iptables";
inline constexpr char kBlockMethodReqwarden[] = "reqwarden";
inline constexpr char kOutgoingAttackersIP[] = "127.0.0.1";

// One reported key, or the aggregate of a rule. Stats is empty only in a
// rule's template (written as null).
struct Incident {
  std::string AttackersIP;
  blockMethod BlockMethod;
  std::string BlockScope;
  std::string Reason;
  int64_t Timestamp = 0;
  int64_t RuleID = 0;
  uint64_t UID = 0;
  uint64_t GID = 0;
  std::variant<std::monostate, PacketStats, RequestStats> Stats;

  void MarshalJSON(JSONWriter& w) const;
  std::string MarshalJSON() const;
};
// The submission payload: a JSON array of incidents.
std::string incidentsJSON(const std::vector<Incident>& list);

// When each key was last reported (Unix seconds), remembered for at most a
// day and for at most a fixed number of keys; when full, the oldest reports
// are forgotten first. A forgotten key counts as never reported, so among the
// remembered keys the order of reports is kept.
class sentBook {
 public:
  static constexpr uint64_t kMaxAgeSeconds = 24 * 60 * 60;
  explicit sentBook(int capacity) : m_(capacity) {}
  uint64_t Get(const eventKey& k) {
    const uint64_t* v = m_.TryGet(k);
    return v ? *v : 0;
  }
  void Set(const eventKey& k, uint64_t now);
  // Forgets reports older than a day.
  void Prune(uint64_t now);
  int Len() const { return m_.Len(); }
  size_t StorageBytes() const { return m_.StorageBytes(); }

 private:
  void evictOldest(size_t count);
  limitedMap<uint64_t> m_;
  std::vector<uint64_t> scratch_;
};

// Sorting record while building incidents.
struct item {
  uint32_t index = 0;  // position in the table
  uint64_t count = 0;
  uint64_t lastSent = 0;
};

// Template, table and report book-keeping of one rule; used only on the
// rule's processor thread.
template <class Rec>
class incidentBuilder {
 public:
  incidentBuilder(Incident tmpl, int limit)
      : tmpl(std::move(tmpl)), events(limit), lastSent(limit < 32 ? 64 : 2 * limit) {
    items_.reserve(events.limit());
  }

  // Reports up to n keys (none for n <= 0), most deserving first, and removes
  // them from the table: never reported before reported earlier before
  // reported later; equal report times by higher count.
  std::vector<Incident> buildIncidents(int n, SysTime now);
  // Folds records idle for more than 10 minutes into dropped.
  void dropExpired(SysTime now, Rec& dropped);
  // Folds every record left in the table into dropped and empties it.
  void dropAll(Rec& dropped);
  // What a rule reports at now: buildIncidents, then the idle records folded
  // into dropped (every record left, when all is set: the last report before
  // exit), then dropped as the aggregate incident when it is not zero
  // (dropped then starts afresh as fresh()).
  template <class Fresh>
  std::vector<Incident> report(int n, SysTime now, Rec& dropped, Fresh&& fresh, bool all = false) {
    std::vector<Incident> out = buildIncidents(n, now);
    if (all) {
      dropAll(dropped);
    } else {
      dropExpired(now, dropped);
    }
    if (!dropped.IsZero()) {
      Incident inc = tmpl;
      inc.Timestamp = UnixSeconds(now);
      inc.Stats = dropped;
      out.push_back(std::move(inc));
      dropped = fresh();
    }
    return out;
  }

  Incident tmpl;
  limitedMap<Rec> events;
  sentBook lastSent;

 private:
  std::vector<item> items_;
};

inline constexpr auto kExpireAfter = std::chrono::minutes(10);

}  // namespace evr::stats
