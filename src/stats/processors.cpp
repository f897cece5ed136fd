#include "stats/processors.h"

namespace evr::stats {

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
  eventKey k = eventKeyFn_(p);
  if (PacketStats* rec = builder_.events.TryGet(k)) {
    rec->ProcessAt(p, now);
    return;
  }
  if (builder_.events.Full()) {
    dropped_.ProcessAt(p, now);
    return;
  }
  PacketStats rec;
  rec.FirstSeen = statsTime::Local(now);
  rec.ProcessAt(p, now);
  (void)builder_.events.Add(k, rec);
}

std::vector<Incident> PacketRuleStats::incidents(int n, SysTime now) {
  return builder_.report(n, now, dropped_, [] { return newPacketStats(); });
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
  return builder_.report(n, now, dropped_, [] { return newRequestStats(statsTime::Local(nowFn())); });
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
