// limitedMap: the bounded table of a rule, from eventKey to the key's record.
// Not synchronised: its owner (a rule, under the rule's lock or on its
// processor thread) is the only user. The entries may live in memory that
// outlives the process (the count store): then only they and their number
// are kept there, the index over them is this process's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "core/zeroed.h"
#include "stats/event_key.h"

namespace evr::stats {

// A table of at most limit keys with fixed storage: nothing is allocated after
// construction. Open addressing with a per-table random hash seed, so crafted
// sources cannot line up in one probe chain. Each slot carries the upper half
// of its key's hash beside the entry's index, so a probe looks at an entry
// (and loads its cache line) only when the hashes agree: under a flood of new
// sources nearly every lookup misses, and a miss then reads slots alone.
template <class V>
class limitedMap {
 public:
  struct Entry {
    eventKey key;
    V value;
  };

  // A table with storage of its own.
  explicit limitedMap(int limit) : limit_(limit < 0 ? 0 : static_cast<size_t>(limit)) {
    own_ = ZeroedArray<Entry>(limit_ == 0 ? 1 : limit_);
    entries_ = &own_[0];
    len_ = &own_len_;
    index();
  }
  // A table whose entries and their number live at entries and len (room
  // for limit entries), as an earlier user left them: the index is built
  // from them. Entries are added by writing the entry first and the number
  // after it, so a user that stops between the two leaves a whole table.
  limitedMap(int limit, Entry* entries, uint32_t* len)
      : limit_(limit < 0 ? 0 : static_cast<size_t>(limit)), entries_(entries), len_(len) {
    index();
    Reindex();
  }
  limitedMap(const limitedMap&) = delete;
  limitedMap& operator=(const limitedMap&) = delete;

  // Moves the entries to storage elsewhere (see the second constructor);
  // what the table held before is dropped.
  void Attach(Entry* entries, uint32_t* len) {
    entries_ = entries;
    len_ = len;
    own_ = ZeroedArray<Entry>();
    Reindex();
  }
  // Builds the index anew from the entries (after they were replaced from
  // outside).
  void Reindex() {
    for (size_t i = 0; i < slots_.size(); ++i) slots_[i] = kEmpty;
    if (*len_ > limit_) *len_ = static_cast<uint32_t>(limit_);
    for (size_t idx = 0; idx < size(); ++idx) {
      const uint64_t h = hash(entries_[idx].key);
      size_t i = h & mask_;
      while (slots_[i] != kEmpty) i = (i + 1) & mask_;
      slots_[i] = slot(h, idx);
    }
  }

  // False, changing nothing, when the key is present or the table is full.
  bool Add(const eventKey& k, V v) { return Add(k, hash(k), std::move(v)); }
  bool Add(const eventKey& k, uint64_t h, V v) {
    size_t i = h & mask_;
    for (; slots_[i] != kEmpty; i = (i + 1) & mask_)
      if (matches(slots_[i], h, k)) return false;
    const size_t n = size();
    if (n >= limit_) return false;
    entries_[n] = Entry{k, std::move(v)};
    setSize(n + 1);  // after the entry: see the storage constructor
    slots_[i] = slot(h, n);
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
    const size_t last = size() - 1;
    if (idx != last) {
      entries_[idx] = std::move(entries_[last]);
      const uint64_t hl = hash(entries_[idx].key);
      size_t s = hl & mask_;
      while (index(slots_[s]) != last) s = (s + 1) & mask_;
      slots_[s] = slot(hl, idx);
    }
    setSize(last);
    return true;
  }
  // Removes every key; the storage stays.
  void Clear() {
    for (size_t i = 0; i < slots_.size(); ++i) slots_[i] = kEmpty;
    setSize(0);
  }
  int Len() const { return static_cast<int>(size()); }
  int limit() const { return static_cast<int>(limit_); }
  bool Full() const { return size() >= limit_; }
  // f(const eventKey&, V&) for every entry; f must not add or delete.
  template <class F>
  void Iterate(F&& f) {
    for (size_t i = 0, n = size(); i < n; ++i) f(entries_[i].key, entries_[i].value);
  }
  // Dense access by position (0 .. Len()-1); Delete moves the last entry
  // into the freed position.
  const eventKey& KeyAt(size_t i) const { return entries_[i].key; }
  V& ValueAt(size_t i) { return entries_[i].value; }
  // Bytes held by the table's storage (its entries wherever they live, and
  // its index).
  size_t StorageBytes() const { return slots_.size() * sizeof(uint64_t) + limit_ * sizeof(Entry); }

 private:
  // A slot: the upper 32 bits of the key's hash, then entry index + 1 in the
  // lower 32 bits; 0 is an empty slot.
  static constexpr uint64_t kEmpty = 0;
  static uint64_t slot(uint64_t h, size_t idx) { return (h & 0xffffffff00000000ull) | (uint64_t(idx) + 1); }
  static size_t index(uint64_t s) { return static_cast<size_t>(uint32_t(s)) - 1; }
  bool matches(uint64_t s, uint64_t h, const eventKey& k) const {
    return (s >> 32) == (h >> 32) && entries_[index(s)].key == k;
  }
  size_t size() const { return std::atomic_ref<uint32_t>(*len_).load(std::memory_order_relaxed); }
  // A release store: the compiler keeps every write to the entries before it.
  void setSize(size_t n) { std::atomic_ref<uint32_t>(*len_).store(static_cast<uint32_t>(n), std::memory_order_release); }
  void index() {
    size_t cap = 4;
    while (cap < 2 * limit_) cap <<= 1;
    slots_ = ZeroedArray<uint64_t>(cap);  // all empty, and no page touched yet
    mask_ = cap - 1;
    std::random_device rd;
    seed_ = (uint64_t(rd()) << 32) ^ rd();
  }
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
  ZeroedArray<Entry> own_;  // the entries when the table keeps them itself
  uint32_t own_len_ = 0;
  Entry* entries_ = nullptr;
  uint32_t* len_ = nullptr;
};

}  // namespace evr::stats
