/*
 * Turns a rule's table of counted keys into incidents and writes them as JSON. buildIncidents
 * ranks the keys by their last report and then by count, moves the chosen records out and notes
 * the report time in sentBook, which later calls rank by. Records not chosen stay in the table
 * until a later call picks them, or until dropExpired or dropAll merges them into the aggregate.
 */
#include "stats/incident.h"

#include <algorithm>

namespace evr::stats {

// ---- Incident ----

void Incident::MarshalJSON(JSONWriter& w) const {
  w.BeginObject();
  w.Key("attackers_ip");
  w.String(AttackersIP);
  w.Key("block_method");
  w.String(BlockMethod);
  w.Key("block_scope");
  w.String(BlockScope);
  w.Key("reason");
  w.String(Reason);
  w.Key("timestamp");
  w.Int(Timestamp);
  w.Key("rule_id");
  w.Int(RuleID);
  w.Key("uid");
  w.Uint(UID);
  w.Key("gid");
  w.Uint(GID);
  w.Key("stats");
  if (auto* p = std::get_if<PacketStats>(&Stats)) {
    p->MarshalJSON(w);
  } else if (auto* r = std::get_if<RequestStats>(&Stats)) {
    r->MarshalJSON(w);
  } else {
    w.Null();
  }
  w.EndObject();
}

std::string Incident::MarshalJSON() const {
  JSONWriter w;
  MarshalJSON(w);
  return w.Take();
}

std::string incidentsJSON(const std::vector<Incident>& list) {
  JSONWriter w;
  w.BeginArray();
  for (const Incident& inc : list) inc.MarshalJSON(w);
  w.EndArray();
  return w.Take();
}

// ---- keys into incidents ----

void eventKey::FillIncident(Incident& inc) const {
  if (kind == kUIDGID) {
    inc.UID = a;
    inc.GID = b;
    return;
  }
  inc.AttackersIP = Text();
  inc.UID = 0;
  inc.GID = 0;
}


// ---- sentBook ----

void sentBook::Set(const eventKey& k, uint64_t now) {
  if (uint64_t* v = m_.TryGet(k)) {
    *v = now;
    return;
  }
  // Reached only for a new key. Outdated reports go first; if the book is still full, an eighth of
  // the limit goes at once, so the next few new keys need no such scan.
  if (m_.Full()) {
    Prune(now);
    if (m_.Full()) evictOldest(std::max<size_t>(1, static_cast<size_t>(m_.limit()) / 8));
  }
  (void)m_.Add(k, now);
}

void sentBook::Prune(uint64_t now) {
  for (size_t i = m_.Len(); i-- > 0;) {
    // Strictly older: a report exactly 86400 seconds old stays.
    if (m_.ValueAt(i) + kMaxAgeSeconds < now) {
      eventKey k = m_.KeyAt(i);
      m_.Delete(k);
    }
  }
}

void sentBook::evictOldest(size_t count) {
  size_t n = m_.Len();
  if (n == 0) return;
  count = std::min(count, n);
  scratch_.clear();
  for (size_t i = 0; i < n; ++i) scratch_.push_back(m_.ValueAt(i));
  std::nth_element(scratch_.begin(), scratch_.begin() + (count - 1), scratch_.end());
  uint64_t threshold = scratch_[count - 1];
  size_t below = 0;
  for (uint64_t v : scratch_)
    if (v < threshold) ++below;
  // Ties at the threshold are dropped only until count is met. With values 5, 5, 5, 9 and count 2,
  // the threshold is 5 and below is 0, so two of the three fives go.
  size_t equalToDrop = count - below;
  for (size_t i = n; i-- > 0;) {
    uint64_t v = m_.ValueAt(i);
    if (v < threshold || (v == threshold && equalToDrop > 0)) {
      if (v == threshold) --equalToDrop;
      eventKey k = m_.KeyAt(i);
      m_.Delete(k);
    }
  }
}

// ---- incidentBuilder ----

namespace {
uint64_t unixUnsigned(SysTime t) {
  int64_t s = UnixSeconds(t);
  // A time before 1970 becomes 0 instead of wrapping to a huge unsigned value.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}
}  // namespace

template <class Rec>
std::vector<Incident> incidentBuilder<Rec>::buildIncidents(int n, SysTime now) {
  std::vector<Incident> out;
  uint64_t nowSec = unixUnsigned(now);
  // Has to run before the ranking: a pruned key then reads as 0 and ranks with those never
  // reported.
  lastSent.Prune(nowSec);
  if (n <= 0 || events.Len() == 0) return out;

  items_.clear();
  for (int i = 0; i < events.Len(); ++i)
    items_.push_back(item{static_cast<uint32_t>(i), events.ValueAt(i).CountTotal(), lastSent.Get(events.KeyAt(i))});
  size_t take = std::min(static_cast<size_t>(n), items_.size());
  std::partial_sort(items_.begin(), items_.begin() + take, items_.end(), [](const item& x, const item& y) {
    if (x.lastSent != y.lastSent) return x.lastSent < y.lastSent;
    return x.count > y.count;
  });

  std::vector<eventKey> chosen;
  chosen.reserve(take);
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) {
    const eventKey& key = events.KeyAt(items_[i].index);
    Rec& rec = events.ValueAt(items_[i].index);
    lastSent.Set(key, nowSec);
    Incident inc = tmpl;
    key.FillIncident(inc);
    // Read before the next line moves the record's contents away.
    inc.Timestamp = rec.LastTimestamp();
    inc.Stats = std::move(rec);
    out.push_back(std::move(inc));
    chosen.push_back(key);
  }
  // Deletion waits until here because items_ holds table positions, which a Delete inside the loop
  // could shift.
  for (const eventKey& k : chosen) events.Delete(k);
  return out;
}

template <class Rec>
void incidentBuilder<Rec>::dropExpired(SysTime now, Rec& dropped) {
  // Counts down, so a Delete must leave only the positions below i undisturbed.
  for (size_t i = events.Len(); i-- > 0;) {
    Rec& rec = events.ValueAt(i);
    // Written as a subtraction from now: a LastSeen near the clock's ceiling
    // (a crafted request time) must not overflow.
    if (now >= SysTime::min() + kExpireAfter && rec.LastSeen < now - kExpireAfter) {
      dropped.Merge(rec);
      eventKey k = events.KeyAt(i);
      events.Delete(k);
    }
  }
}

template <class Rec>
void incidentBuilder<Rec>::dropAll(Rec& dropped) {
  events.Iterate([&](const eventKey&, Rec& rec) { dropped.Merge(rec); });
  events.Clear();
}

template class incidentBuilder<PacketStats>;
template class incidentBuilder<RequestStats>;

}  // namespace evr::stats
