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

// ---- keys ----

eventKey ipKey(const IPAddr& addr) {
  eventKey k;
  if (addr.Is4()) {
    const uint8_t* v = addr.V4();
    k.kind = eventKey::kIPv4;
    k.a = (uint64_t(v[0]) << 24) | (uint64_t(v[1]) << 16) | (uint64_t(v[2]) << 8) | v[3];
  } else if (addr.len == 16) {
    k.kind = eventKey::kIPv6Net;
    for (int i = 0; i < 8; ++i) k.a = (k.a << 8) | addr.b[i];
  }
  return k;
}

eventKey uidGIDKey(uint64_t uid, uint64_t gid) {
  eventKey k;
  k.kind = eventKey::kUIDGID;
  k.a = uid;
  k.b = gid;
  return k;
}

eventKey inPacketEventKey(const nflog::Packet& p) { return ipKey(p.Source); }
eventKey outPacketEventKey(const nflog::Packet& p) { return uidGIDKey(p.UID, p.GID); }

std::string eventKey::Text() const {
  switch (kind) {
    case kIPv4: {
      uint8_t v[4] = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
      return IPAddr::FromV4(v).ToString();
    }
    case kIPv6Net: {
      uint8_t b16[16] = {};
      for (int i = 0; i < 8; ++i) b16[i] = uint8_t(a >> (56 - 8 * i));
      return IPAddr::FromV6(b16).ToString() + "/64";
    }
    case kUIDGID:
      return "";
    case kNil:
    default:
      return "<nil>";
  }
}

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

std::string to64network(const IPAddr& a) { return ipKey(a).Text(); }

// ---- sentBook ----

void sentBook::Set(const eventKey& k, uint64_t now) {
  if (uint64_t* v = m_.TryGet(k)) {
    *v = now;
    return;
  }
  if (m_.Full()) {
    Prune(now);
    if (m_.Full()) evictOldest(std::max<size_t>(1, static_cast<size_t>(m_.limit()) / 8));
  }
  (void)m_.Add(k, now);
}

void sentBook::Prune(uint64_t now) {
  for (size_t i = m_.Len(); i-- > 0;) {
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
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}
}  // namespace

template <class Rec>
std::vector<Incident> incidentBuilder<Rec>::buildIncidents(int n, SysTime now) {
  std::vector<Incident> out;
  uint64_t nowSec = unixUnsigned(now);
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
    inc.Timestamp = rec.LastTimestamp();
    inc.Stats = std::move(rec);
    out.push_back(std::move(inc));
    chosen.push_back(key);
  }
  for (const eventKey& k : chosen) events.Delete(k);
  return out;
}

template <class Rec>
void incidentBuilder<Rec>::dropExpired(SysTime now, Rec& dropped) {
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

template class incidentBuilder<PacketStats>;
template class incidentBuilder<RequestStats>;

// ---- processors ----

namespace {
Incident withMethod(Incident tmpl, const char* method) {
  tmpl.BlockMethod = method;
  return tmpl;
}
}  // namespace

PacketRuleStats::PacketRuleStats(int limit, Incident tmpl, eventKeyFunc keyFn)
    : builder_(withMethod(std::move(tmpl), kBlockMethodIptables), limit),
      dropped_(newPacketStats()),
      eventKeyFn_(keyFn) {}

int PacketRuleStats::Len() {
  MutexLock lk(mu_);
  return closed_ ? 0 : builder_.events.Len();
}

std::vector<Incident> PacketRuleStats::Incidents(int n) {
  MutexLock lk(mu_);
  if (closed_) return {};
  return incidents(n, nowFn());
}

void PacketRuleStats::Close() {
  MutexLock lk(mu_);
  closed_ = true;
}

void PacketRuleStats::process(const nflog::Packet& p, SysTime now) {
  const eventKey k = eventKeyFn_(p);
  countHeld(held{k, builder_.events.Hash(k), p}, now);
}

void PacketRuleStats::Count(const nflog::Packet& p) {
  auto& events = builder_.events;
  if (nHeld_ == kAhead) {
    countHeld(held_[head_], now_);
    head_ = (head_ + 1) % kAhead;
    --nHeld_;
  }
  held& h = held_[(head_ + nHeld_) % kAhead];
  h.key = eventKeyFn_(p);
  h.hash = events.Hash(h.key);
  h.packet = p;
  events.PrefetchSlot(h.hash);
  ++nHeld_;
  // Half the ring back, the slot has had time to arrive: fetch its entry.
  if (nHeld_ > kAhead / 2) events.PrefetchEntry(held_[(head_ + nHeld_ - 1 - kAhead / 2) % kAhead].hash);
}

void PacketRuleStats::End() {
  for (size_t i = 0; i < nHeld_; ++i) builder_.events.PrefetchEntry(held_[(head_ + i) % kAhead].hash);
  for (; nHeld_ > 0; --nHeld_) {
    countHeld(held_[head_], now_);
    head_ = (head_ + 1) % kAhead;
  }
  mu_.unlock();
}

void PacketRuleStats::countHeld(const held& h, SysTime now) {
  auto& events = builder_.events;
  if (PacketStats* rec = events.TryGet(h.key, h.hash)) {
    rec->ProcessAt(h.packet, now);
    return;
  }
  if (events.Full()) {
    dropped_.ProcessAt(h.packet, now);
    return;
  }
  PacketStats rec;
  rec.FirstSeen = statsTime::Local(now);
  rec.ProcessAt(h.packet, now);
  (void)events.Add(h.key, h.hash, rec);
}

std::vector<Incident> PacketRuleStats::incidents(int n, SysTime now) {
  std::vector<Incident> out = builder_.buildIncidents(n, now);
  builder_.dropExpired(now, dropped_);
  if (!dropped_.IsZero()) {
    Incident inc = builder_.tmpl;
    inc.Timestamp = UnixSeconds(now);
    inc.Stats = dropped_;
    out.push_back(std::move(inc));
    dropped_ = newPacketStats();
  }
  return out;
}

RequestRuleStats::RequestRuleStats(int limit, std::shared_ptr<reqwarden::RequestQueue> producer, Incident tmpl)
    : ruleProcessor(std::move(producer)),
      builder_(withMethod(std::move(tmpl), kBlockMethodReqwarden), limit),
      dropped_(newRequestStats(statsTime::Local(nowFn()))) {}

void RequestRuleStats::process(const std::vector<reqwarden::Request>& batch, SysTime) {
  for (const reqwarden::Request& r : batch) process(r);
}

void RequestRuleStats::process(const reqwarden::Request& r) {
  eventKey k = ipKey(r.IP);
  if (RequestStats* rec = builder_.events.TryGet(k)) {
    rec->Process(r);
    return;
  }
  if (builder_.events.Full()) {
    dropped_.Process(r);
    return;
  }
  RequestStats rec = newRequestStats(statsTime::Zoned(r.Time));
  rec.Process(r);
  (void)builder_.events.Add(k, rec);
}

std::vector<Incident> RequestRuleStats::incidents(int n, SysTime now) {
  std::vector<Incident> out = builder_.buildIncidents(n, now);
  builder_.dropExpired(now, dropped_);
  if (!dropped_.IsZero()) {
    Incident inc = builder_.tmpl;
    inc.Timestamp = UnixSeconds(now);
    inc.Stats = dropped_;
    out.push_back(std::move(inc));
    dropped_ = newRequestStats(statsTime::Local(nowFn()));
  }
  return out;
}

std::shared_ptr<PacketRuleStats> NewInPacketRuleStats(int limit, Incident tmpl) {
  return std::make_shared<PacketRuleStats>(limit, std::move(tmpl), &inPacketEventKey);
}

std::shared_ptr<PacketRuleStats> NewOutPacketRuleStats(int limit, Incident tmpl) {
  tmpl.AttackersIP = kOutgoingAttackersIP;
  return std::make_shared<PacketRuleStats>(limit, std::move(tmpl), &outPacketEventKey);
}

std::unique_ptr<RequestRuleStats> NewRequestRuleStats(int limit, std::shared_ptr<reqwarden::RequestQueue> producer,
                                                      Incident tmpl) {
  return std::make_unique<RequestRuleStats>(limit, std::move(producer), std::move(tmpl));
}

}  // namespace evr::stats
