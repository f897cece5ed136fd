// Blocked-request datagram parsing (the text after the marker) and the
// RFC 3339 time parser on arbitrary bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reqwarden/fields.h"
#include "reqwarden/rfc3339.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = evr::reqwarden::ParseRFC3339(text);
  if (t.ok()) {
    if (t->offset_seconds <= -86400 || t->offset_seconds >= 86400) __builtin_trap();
    if (text.size() < 20) __builtin_trap();  // shortest form: YYYY-MM-DDThh:mm:ssZ
  } else if (t.error().Message().empty()) {
    __builtin_trap();
  }
  auto r = evr::reqwarden::ParseFields(text);
  if (r.ok()) {
    if (r->List.size() > size) __builtin_trap();
    if (!r->IP.Empty() && r->IP.len != 16) __builtin_trap();
  } else if (r.error().Message().empty()) {
    __builtin_trap();
  }
  return 0;
}
