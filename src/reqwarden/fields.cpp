/*
 * Splits the text at its bars into views, without copying, and converts the first three into a
 * Request.
 */
#include "reqwarden/fields.h"

#include <fmt/format.h>

#include "reqwarden/rfc3339.h"

namespace evr::reqwarden {

Result<Request> ParseFields(std::string_view text) {
  std::string_view f[3];
  size_t n = 0;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    std::string_view field = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    f[n++] = field;
    // Stopping at three also keeps n inside f. Empty text still yields one empty field, so n is 1
    // and the error reads "not enough values: []".
    if (bar == std::string_view::npos || n == 3) break;  // a fourth field and beyond are ignored
    start = bar + 1;
  }
  if (n < 3) {
    std::string list;
    for (size_t i = 0; i < n; ++i) list += (i ? " " : "") + std::string(f[i]);
    return Error::New(fmt::format("not enough values: [{}]", list));
  }
  auto t = ParseRFC3339(f[2]);
  if (!t.ok()) return t.error();
  Request r;
  r.IP = IPAddr::Parse(f[0]);
  r.List = std::string(f[1]);
  r.Time = *t;
  return r;
}

}  // namespace evr::reqwarden
