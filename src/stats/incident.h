// Incidents and the per-rule counters that build them. A packet rule's table,
// report book-keeping and aggregate record are guarded by the rule's lock:
// the listener's receiving thread counts into them directly (PacketSink), one
// kernel batch per lock, and Len and Incidents take the same lock from any
// thread. A request rule has one processor thread (Processor) that alone owns
// its state; Len and Incidents are served on that thread. Close ends both.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/chan.h"
#include "core/ipaddr.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/zeroed.h"
#include "nflog/packet.h"
#include "reqwarden/request.h"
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

// Key text of an address: dotted IPv4 (also for the mapped form), the /64
// network in RFC 5952 text with "/64" for IPv6, "<nil>" when neither.
std::string to64network(const IPAddr& a);

// A table key compared by value: an address (IPv4, or an IPv6 /64 network,
// or the "<nil>" key) or a pair of owner ids, in 16 bytes and a kind.
struct eventKey {
  enum Kind : uint8_t { kNil = 0, kIPv4 = 1, kIPv6Net = 2, kUIDGID = 3 };
  uint64_t a = 0;  // IPv4: the address; IPv6: the first 64 bits; UIDGID: uid
  uint64_t b = 0;  // UIDGID: gid
  Kind kind = kNil;

  friend bool operator==(const eventKey& x, const eventKey& y) {
    return x.kind == y.kind && x.a == y.a && x.b == y.b;
  }
  // The address key text (to64network of the address); "" for owner ids.
  std::string Text() const;
  // Writes the key into an incident: the address text with ids 0, or the ids
  // leaving the address as it is.
  void FillIncident(Incident& inc) const;
};
eventKey ipKey(const IPAddr& a);
eventKey uidGIDKey(uint64_t uid, uint64_t gid);
eventKey inPacketEventKey(const nflog::Packet& p);
eventKey outPacketEventKey(const nflog::Packet& p);

// A table of at most limit keys with fixed storage: nothing is allocated after
// construction. Open addressing with a per-table random hash seed, so crafted
// sources cannot line up in one probe chain. Each slot carries the upper half
// of its key's hash beside the entry's index, so a probe looks at an entry
// (and loads its cache line) only when the hashes agree: under a flood of new
// sources nearly every lookup misses, and a miss then reads slots alone.
template <class V>
class limitedMap {
 public:
  explicit limitedMap(int limit) : limit_(limit < 0 ? 0 : static_cast<size_t>(limit)) {
    size_t cap = 4;
    while (cap < 2 * limit_) cap <<= 1;
    slots_ = ZeroedArray<uint64_t>(cap);  // all empty, and no page touched yet
    mask_ = cap - 1;
    entries_.reserve(limit_);
    std::random_device rd;
    seed_ = (uint64_t(rd()) << 32) ^ rd();
  }

  // False, changing nothing, when the key is present or the table is full.
  bool Add(const eventKey& k, V v) { return Add(k, hash(k), std::move(v)); }
  bool Add(const eventKey& k, uint64_t h, V v) {
    size_t i = h & mask_;
    for (; slots_[i] != kEmpty; i = (i + 1) & mask_)
      if (matches(slots_[i], h, k)) return false;
    if (entries_.size() >= limit_) return false;
    slots_[i] = slot(h, entries_.size());
    entries_.push_back(Entry{k, std::move(v)});
    return true;
  }
  // The key's value, or nullptr.
  V* TryGet(const eventKey& k) { return TryGet(k, hash(k)); }
  // The same with the key's Hash already computed.
  V* TryGet(const eventKey& k, uint64_t h) {
    for (size_t i = h & mask_; slots_[i] != kEmpty; i = (i + 1) & mask_)
      if (matches(slots_[i], h, k)) return &entries_[index(slots_[i])].value;
    return nullptr;
  }
  uint64_t Hash(const eventKey& k) const { return hash(k); }
  // Lookups in a large table wait on memory: a caller with several keys in
  // hand starts loading each key's home slot early (PrefetchSlot), then,
  // once that slot has arrived, the entry it points to (PrefetchEntry), and
  // looks the keys up afterwards, so their cache misses overlap instead of
  // following one another. Both are hints: they change nothing.
  void PrefetchSlot(uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }
  void PrefetchEntry(uint64_t h) const {
    const uint64_t s = slots_[h & mask_];
    if (s == kEmpty || (s >> 32) != (h >> 32)) return;
    const auto at = reinterpret_cast<uintptr_t>(&entries_[index(s)]);
    for (uintptr_t line = at & ~uintptr_t(63); line < at + sizeof(Entry); line += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
  bool Delete(const eventKey& k) {
    const uint64_t h = hash(k);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      if (slots_[i] == kEmpty) return false;
      if (matches(slots_[i], h, k)) break;
    }
    const size_t idx = index(slots_[i]);
    // Backward-shift deletion keeps every probe chain unbroken.
    for (size_t j = i;;) {
      j = (j + 1) & mask_;
      if (slots_[j] == kEmpty) break;
      size_t home = hash(entries_[index(slots_[j])].key) & mask_;
      bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!between) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = kEmpty;
    // Keep entries dense: the last one takes the freed place.
    const size_t last = entries_.size() - 1;
    if (idx != last) {
      entries_[idx] = std::move(entries_[last]);
      const uint64_t hl = hash(entries_[idx].key);
      size_t s = hl & mask_;
      while (index(slots_[s]) != last) s = (s + 1) & mask_;
      slots_[s] = slot(hl, idx);
    }
    entries_.pop_back();
    return true;
  }
  int Len() const { return static_cast<int>(entries_.size()); }
  int limit() const { return static_cast<int>(limit_); }
  bool Full() const { return entries_.size() >= limit_; }
  // f(const eventKey&, V&) for every entry; f must not add or delete.
  template <class F>
  void Iterate(F&& f) {
    for (auto& e : entries_) f(e.key, e.value);
  }
  // Dense access by position (0 .. Len()-1); Delete moves the last entry
  // into the freed position.
  const eventKey& KeyAt(size_t i) const { return entries_[i].key; }
  V& ValueAt(size_t i) { return entries_[i].value; }
  // Bytes held by the table's own storage.
  size_t StorageBytes() const { return slots_.size() * sizeof(uint64_t) + entries_.capacity() * sizeof(Entry); }

 private:
  // A slot: the upper 32 bits of the key's hash, then entry index + 1 in the
  // lower 32 bits; 0 is an empty slot.
  static constexpr uint64_t kEmpty = 0;
  static uint64_t slot(uint64_t h, size_t idx) { return (h & 0xffffffff00000000ull) | (uint64_t(idx) + 1); }
  static size_t index(uint64_t s) { return static_cast<size_t>(uint32_t(s)) - 1; }
  bool matches(uint64_t s, uint64_t h, const eventKey& k) const {
    return (s >> 32) == (h >> 32) && entries_[index(s)].key == k;
  }
  struct Entry {
    eventKey key;
    V value;
  };
  uint64_t hash(const eventKey& k) const {
    uint64_t h = seed_ ^ (k.a * 0x9E3779B97F4A7C15ull) ^ (k.b * 0xC2B2AE3D27D4EB4Full) ^ k.kind;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
  }
  size_t limit_;
  size_t mask_ = 0;
  uint64_t seed_ = 0;
  ZeroedArray<uint64_t> slots_;
  std::vector<Entry> entries_;
};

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

  Incident tmpl;
  limitedMap<Rec> events;
  sentBook lastSent;

 private:
  std::vector<item> items_;
};

inline constexpr auto kExpireAfter = std::chrono::minutes(10);

// The rule interface the collector holds.
class RuleStats {
 public:
  virtual ~RuleStats() = default;
  // Number of keys in the table. Blocks until served; 0 after Close.
  virtual int Len() = 0;
  // This call's incidents: up to n key incidents (none for n <= 0), then the
  // aggregate when it is not zero. Blocks until served; empty after Close.
  virtual std::vector<Incident> Incidents(int n) = 0;
  virtual void Close() = 0;
};

// The loop of a rule with a thread of its own: Derived supplies
// process(batch, now) and incidents(n, now).
template <class Event, class Derived>
class ruleProcessor : public RuleStats {
 public:
  // The processor loop; returns after Close.
  explicit ruleProcessor(std::shared_ptr<Chan<Event>> producer)
      : producer_(std::move(producer)), notifier_(std::make_shared<Notifier>()), requests_(1) {
    requests_.SetNotifier(notifier_);
    producer_->SetNotifier(notifier_);
    batch_.reserve(kBatch);
  }

  void Processor() {
    bool producing = true;
    for (;;) {
      uint64_t seen = notifier_->Seq();
      if (auto fn = requests_.TryPop()) {
        (*fn)();
        continue;
      }
      if (requests_.Drained()) return;
      if (producing) {
        batch_.clear();
        if (producer_->PopMany(batch_, kBatch) > 0) {
          static_cast<Derived*>(this)->process(batch_, nowFn());
          continue;
        }
        if (producer_->Drained()) producing = false;
      }
      // Under load the next event is usually a moment away: look again for a
      // few microseconds before sleeping, so producers rarely need to wake us.
      bool moved = false;
      for (int i = 0; i < kSpin && !moved; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        moved = notifier_->Seq() != seen;
      }
      if (!moved) notifier_->Wait(seen);
    }
  }

  int Len() override {
    int out = 0;
    call([&] { out = static_cast<Derived*>(this)->events().Len(); });
    return out;
  }
  std::vector<Incident> Incidents(int n) override {
    std::vector<Incident> out;
    call([&] { out = static_cast<Derived*>(this)->incidents(n, nowFn()); });
    return out;
  }
  void Close() override { requests_.Close(); }

 private:
  static constexpr size_t kBatch = 128;
  static constexpr int kSpin = 256;
  // Runs fn on the processor thread and waits for it to finish.
  template <class F>
  void call(F&& fn) {
    auto reply = std::make_shared<Chan<bool>>(1);
    if (!requests_.Push([&fn, reply] {
          fn();
          reply->TryPush(true);
        }))
      return;
    (void)reply->Pop();
  }

  std::shared_ptr<Chan<Event>> producer_;
  std::shared_ptr<Notifier> notifier_;
  Chan<std::function<void()>> requests_;
  std::vector<Event> batch_;  // processor thread only
};

using eventKeyFunc = eventKey (*)(const nflog::Packet&);

// A packet rule: counted on the thread that receives its packets, under the
// rule's lock, with no thread of its own.
class PacketRuleStats : public RuleStats, public nflog::PacketSink {
 public:
  PacketRuleStats(int limit, Incident tmpl, eventKeyFunc keyFn);

  // PacketSink: the receiving thread's side. Count holds each packet back
  // for a few more packets of the batch while its table slot is loaded (see
  // limitedMap::PrefetchSlot); End counts what is left. Packets are counted
  // in the order they came, all before End returns.
  void Begin() override EVR_ACQUIRE(mu_) {
    mu_.lock();
    now_ = nowFn();
  }
  void Count(const nflog::Packet& p) override EVR_REQUIRES(mu_);
  void End() override EVR_RELEASE(mu_);

  // RuleStats: any thread.
  int Len() override;
  std::vector<Incident> Incidents(int n) override;
  void Close() override;

  // Counts one packet dated now. The caller holds the lock (between Begin
  // and End) or is the only thread using this rule.
  void process(const nflog::Packet& p, SysTime now);
  // The rule's incidents as Incidents builds them, without the lock; same
  // condition as process.
  std::vector<Incident> incidents(int n, SysTime now);
  limitedMap<PacketStats>& events() { return builder_.events; }
  incidentBuilder<PacketStats>& builder() { return builder_; }

 private:
  Mutex mu_;
  // Guarded by mu_ once the rule is shared: process and incidents run under
  // it, or on a rule no other thread uses (which the analysis cannot tell).
  incidentBuilder<PacketStats> builder_;
  PacketStats dropped_;
  SysTime now_ EVR_GUARDED_BY(mu_){};  // the clock reading of the batch being counted
  bool closed_ EVR_GUARDED_BY(mu_) = false;
  // Packets of the current batch not yet counted: a ring, oldest at head_.
  struct held {
    eventKey key;
    uint64_t hash = 0;
    nflog::Packet packet;
  };
  static constexpr size_t kAhead = 8;
  std::array<held, kAhead> held_;
  size_t head_ = 0;
  size_t nHeld_ = 0;
  void countHeld(const held& h, SysTime now);
  // constant after construction
  eventKeyFunc eventKeyFn_;
};

class RequestRuleStats : public ruleProcessor<reqwarden::Request, RequestRuleStats> {
 public:
  RequestRuleStats(int limit, std::shared_ptr<reqwarden::RequestQueue> producer, Incident tmpl);

  // Processor thread only.
  void process(const std::vector<reqwarden::Request>& batch, SysTime now);
  void process(const reqwarden::Request& r);
  std::vector<Incident> incidents(int n, SysTime now);
  limitedMap<RequestStats>& events() { return builder_.events; }
  incidentBuilder<RequestStats>& builder() { return builder_; }

 private:
  incidentBuilder<RequestStats> builder_;
  RequestStats dropped_;
};

// Packet rules have no queue: the listener counts into them (PacketSink).
std::shared_ptr<PacketRuleStats> NewInPacketRuleStats(int limit, Incident tmpl);
// Sets the template's address to "127.0.0.1"; keys are the owner ids.
std::shared_ptr<PacketRuleStats> NewOutPacketRuleStats(int limit, Incident tmpl);
std::unique_ptr<RequestRuleStats> NewRequestRuleStats(int limit, std::shared_ptr<reqwarden::RequestQueue> producer,
                                                      Incident tmpl);

}  // namespace evr::stats
