/*
 * Turns the limit headers of one response into end times per category, and answers whether an item
 * is still held back. The map and the current time come from the caller, so no state is kept and
 * no clock is read here. Entries that have run out may stay in the map, since each question
 * compares them with its own time.
 */
#include "reporter/ratelimit.h"

#include <cstdlib>

namespace evr::reporter {

void ApplyRateLimitHeaders(long status, std::string_view retry_after, std::string_view rate_limits, SysTime now,
                           RateLimits* limits) {
  auto until = [&](double secs) {
    // The negated comparison also catches NaN, which strtod accepts as text. Negative values and
    // those above 604800 seconds become 60 instead of being clamped.
    if (!(secs >= 0) || secs > 86400 * 7) secs = 60;
    return now + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
  };
  auto extend = [&](std::string_view cat, SysTime t) {
    auto& cur = (*limits)[std::string(cat)];
    if (cur < t) cur = t;
  };
  auto seconds = [](std::string_view text, double* out) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty() || text.size() > 32) return false;
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    std::string t(text);
    char* end = nullptr;
    *out = std::strtod(t.c_str(), &end);
    return end == t.c_str() + t.size();
  };
  if (!rate_limits.empty()) {
    size_t pos = 0;
    // With "60:transaction:x, 2700:default;error" the first entry limits transaction for 60
    // seconds; the second loses its leading space and limits default and error for 2700.
    while (pos <= rate_limits.size()) {
      size_t comma = rate_limits.find(',', pos);
      std::string_view entry = rate_limits.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      pos = comma == std::string_view::npos ? rate_limits.size() + 1 : comma + 1;
      size_t c1 = entry.find(':');
      double secs = 0;
      if (!seconds(entry.substr(0, c1), &secs)) continue;
      std::string_view cats;
      if (c1 != std::string_view::npos) {
        size_t c2 = entry.find(':', c1 + 1);
        cats = entry.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
      }
      SysTime t = until(secs);
      // A number alone, or nothing between the colons, limits every category.
      if (cats.empty()) {
        extend("", t);
        continue;
      }
      size_t cp = 0;
      while (cp <= cats.size()) {
        size_t semi = cats.find(';', cp);
        std::string_view cat = cats.substr(cp, semi == std::string_view::npos ? std::string_view::npos : semi - cp);
        cp = semi == std::string_view::npos ? cats.size() + 1 : semi + 1;
        if (!cat.empty()) extend(cat, t);
      }
    }
    return;
  }
  if (status == 429) {
    double secs = 60;
    if (!retry_after.empty() && !seconds(retry_after, &secs)) secs = 60;  // an HTTP date
    extend("", until(secs));
  }
}

namespace {
bool LimitedAt(const RateLimits& limits, const std::string& category, SysTime now) {
  auto it = limits.find(category);
  // At the end time itself the limit is already over.
  return it != limits.end() && now < it->second;
}
}  // namespace

bool RateLimited(const RateLimits& limits, std::string_view category, SysTime now) {
  if (LimitedAt(limits, "", now) || LimitedAt(limits, std::string(category), now)) return true;
  return category == "error" && LimitedAt(limits, "default", now);
}

}  // namespace evr::reporter
