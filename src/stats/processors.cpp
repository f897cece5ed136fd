/*
 * Counts packets and requests into per-key records and hands them out as incidents. An event goes
 * to its key's record if there is one, to a new record while the table has room, and otherwise to
 * the aggregate behind dropped_, so a full table still counts it. Packets pass through a small
 * ring between Begin and End, which lets table memory load before it is needed; requests are
 * counted straight from their batch. Attach has to come before the first event, since it points
 * table and aggregate at the section's storage and carries no earlier counts over.
 */
#include "stats/processors.h"

#include "stats/count_store.h"

namespace evr::stats {

namespace {
Incident withMethod(Incident tmpl, const char* method) {
  tmpl.BlockMethod = method;
  return tmpl;
}
}  // namespace

PacketRuleStats::PacketRuleStats(int limit, Incident tmpl, eventKeyFunc keyFn)
    : builder_(withMethod(std::move(tmpl), kBlockMethodIptables), limit),
      own_dropped_(newPacketStats()),
      eventKeyFn_(keyFn) {}

int PacketRuleStats::Len() {
  MutexLock lk(mu_);
  return closed_ ? 0 : builder_.events.Len();
}

// Holds the lock throughout, so no batch can count between Begin and the moment the incidents are
// taken out. A closed rule makes neither call on t.
void PacketRuleStats::Take(int n, bool final, incidentTaker& t) {
  MutexLock lk(mu_);
  if (closed_) return;
  t.Begin(section_);
  t.Take(section_, incidents(n, nowFn(), final));
}

// The entries pointer is cast to this rule's own entry type, so the section must be one laid out
// for packet records.
void PacketRuleStats::Attach(ruleSection& section) {
  MutexLock lk(mu_);
  builder_.events.Attach(static_cast<limitedMap<PacketStats>::Entry*>(section.entries), section.len());
  dropped_ = section.packetDropped();
  section_ = &section;
  journal_ = section.inflight;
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
  // A full ring counts its oldest packet first, which frees the place for the new one: with head_
  // at 3, held_[3] is counted, head_ becomes 4, and the new packet goes to (4 + 7) % 8 = 3.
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
  // The newest packets have not had their entries requested by Count, so all are requested before
  // the first is counted.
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
  } else if (events.Full()) {
    dropped_->ProcessAt(h.packet, now);
  } else {
    // TryGet has missed and the table has room, so Add cannot refuse this record.
    PacketStats rec;
    rec.FirstSeen = statsTime::Local(now);
    rec.ProcessAt(h.packet, now);
    (void)events.Add(h.key, h.hash, rec);
  }
  // Counted: the datagram it came in need not give it again.
  if (journal_ != nullptr) journal_->Applied(h.packet.Index);
}

std::vector<Incident> PacketRuleStats::incidents(int n, SysTime now, bool all) {
  return builder_.report(n, now, *dropped_, [] { return newPacketStats(); }, all);
}

RequestRuleStats::RequestRuleStats(int limit, std::shared_ptr<reqwarden::RequestQueue> producer, Incident tmpl)
    : ruleProcessor(std::move(producer)),
      builder_(withMethod(std::move(tmpl), kBlockMethodReqwarden), limit),
      own_dropped_(newRequestStats(statsTime::Local(nowFn()))) {}

void RequestRuleStats::Attach(ruleSection& section) {
  builder_.events.Attach(static_cast<limitedMap<RequestStats>::Entry*>(section.entries), section.len());
  dropped_ = section.requestDropped();
  section_ = &section;
}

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
    dropped_->Process(r);
    return;
  }
  // A new key is first seen at the request's own time, not at the moment of processing.
  RequestStats rec = newRequestStats(statsTime::Zoned(r.Time));
  rec.Process(r);
  (void)builder_.events.Add(k, rec);
}

std::vector<Incident> RequestRuleStats::incidents(int n, SysTime now, bool all) {
  return builder_.report(n, now, *dropped_, [] { return newRequestStats(statsTime::Local(nowFn())); }, all);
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
