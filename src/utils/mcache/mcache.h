// Cache: a small expiring key-value map. An expired entry is no longer
// returned; it is dropped when later stores find it expired (they sweep the
// map whenever it has doubled since the last sweep), so keys that are never
// stored again (uniquely named transient units) do not pile up. Not
// synchronised: the accounting worker's thread alone uses it.
//
//   Cache<std::string, Handle> c;
//   const int64_t now = UnixSeconds(clock.Now());
//   c.Set("Rampart.slice", h, now + 10, now);
//   if (const Handle* h = c.Get("Rampart.slice", UnixSeconds(clock.Now()))) ...
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "core/clock.h"

namespace evr::mcache {

template <class K, class V, class Hash = std::hash<K>>
class Cache {
 public:
  // The value when present and now (Unix seconds) is strictly before its expiry.
  const V* Get(const K& key, int64_t now_unix) const {
    auto it = entries_.find(key);
    if (it == entries_.end() || now_unix >= it->second.expires) return nullptr;
    return &it->second.value;
  }
  // Get with the time read from clock.
  const V* Get(const K& key, const Clock& clock) const { return Get(key, UnixSeconds(clock.Now())); }

  // Inserts or overwrites; expires and now are Unix seconds. Drops the
  // entries expired at now when the map has doubled since the last sweep.
  void Set(const K& key, V value, int64_t expires, int64_t now_unix) {
    entries_[key] = Entry{std::move(value), expires};
    if (entries_.size() < sweep_at_) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now_unix >= it->second.expires ? entries_.erase(it) : std::next(it);
    }
    sweep_at_ = std::max(kMinSweep, 2 * entries_.size());
  }

  size_t Size() const { return entries_.size(); }

 private:
  static constexpr size_t kMinSweep = 64;
  struct Entry {
    V value;
    int64_t expires = 0;
  };
  std::unordered_map<K, Entry, Hash> entries_;
  size_t sweep_at_ = kMinSweep;
};

}  // namespace evr::mcache
