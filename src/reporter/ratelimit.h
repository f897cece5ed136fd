// Rate limits the error-reporting service asks for, per category of item
// ("error", "transaction", ...; "" for all of them). Plain functions over a
// map of limits that its owner (the transport) keeps under its own lock.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace evr::reporter {

// Category ("" = all) -> the time until which it is limited.
using RateLimits = std::map<std::string, SysTime>;

// Rate limits from one response: X-Sentry-Rate-Limits when present (parsed on
// every status), else for a 429 Retry-After seconds (60 when absent or a
// date) for every category. Entries only ever move later.
void ApplyRateLimitHeaders(long status, std::string_view retry_after, std::string_view rate_limits, SysTime now,
                           RateLimits* limits);

// Whether an item of category is limited at now. Events count in the "error"
// and the "default" category alike.
bool RateLimited(const RateLimits& limits, std::string_view category, SysTime now);

}  // namespace evr::reporter
