// The collector seam and what both collectors share: the handle type kept in
// the cache of opened groups. Collectors run on the worker's thread only.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "utils/mcache/mcache.h"

namespace evr::cgroups_collector {

// One sampling pass.
class collector {
 public:
  virtual ~collector() = default;
  virtual void collect() = 0;
};

// An opened cgroup (v1 or v2) as the cache keeps it.
class cgroupHandle {
 public:
  virtual ~cgroupHandle() = default;
};

using Cache = mcache::Cache<std::string, std::shared_ptr<cgroupHandle>>;

// How long a watched slice's handle stays cached, in whole seconds of the
// monotonic clock (MonoSeconds of the context's clock).
inline constexpr int64_t kCgroupCacheSeconds = 10;

// The handle of name: from the cache (when there is one) while it is fresh,
// else made by load() and cached for kCgroupCacheSeconds from now.
template <class Handle, class Load>
Result<std::shared_ptr<Handle>> OpenCached(Cache* cache, const std::string& name, int64_t now, Load&& load) {
  if (cache) {
    if (const auto* hit = cache->Get(name, now)) {
      if (auto h = std::dynamic_pointer_cast<Handle>(*hit)) return h;
    }
  }
  Result<std::shared_ptr<Handle>> h = load();
  if (!h.ok()) return h.error();
  if (cache) cache->Set(name, *h, now + kCgroupCacheSeconds, now);
  return h;
}

}  // namespace evr::cgroups_collector
