// Cache: a small expiring key-value map. Entries are never removed; an expired
// entry stays until the next Set of its key. Not synchronised: the accounting
// worker's thread alone uses it.
//
//   Cache<std::string, Handle> c;
//   c.Set("Rampart.slice", h, UnixSeconds(clock.Now()) + 10);
//   if (const Handle* h = c.Get("Rampart.slice", UnixSeconds(clock.Now()))) ...
#pragma once

#include <cstdint>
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

  // Inserts or overwrites; expires is in Unix seconds.
  void Set(const K& key, V value, int64_t expires) { entries_[key] = Entry{std::move(value), expires}; }

  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    V value;
    int64_t expires = 0;
  };
  std::unordered_map<K, Entry, Hash> entries_;
};

}  // namespace evr::mcache
