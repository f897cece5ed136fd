// The NFLOG datagram walk on arbitrary bytes: every view it hands over must
// lie inside the input, and it must never read outside it.
#include <cstddef>
#include <cstdint>

#include "nflog/batch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* end = data + size;
  (void)evr::nflog::ForEachLogged({data, size}, 5, [&](const evr::nflog::Attribute& a) {
    auto inside = [&](const void* p, size_t n) {
      auto* b = static_cast<const uint8_t*>(p);
      return n == 0 || (b >= data && b + n <= end);
    };
    if (!inside(a.Payload.data(), a.Payload.size()) || !inside(a.Prefix.data(), a.Prefix.size())) __builtin_trap();
  });
  return 0;
}
