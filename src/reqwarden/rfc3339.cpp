/*
 * Parses RFC 3339 text into a UTC instant plus the zone offset it was written with. ParseRFC3339
 * drives a Reader cursor once from left to right, and the first mismatch ends the parse with an
 * error that quotes the whole input. Calendar and clock ranges are checked only after the full
 * text has matched, so a syntax error is reported ahead of a bad month or hour.
 */
#include "reqwarden/rfc3339.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace evr::reqwarden {
namespace {

// Forward-only cursor over text it doesn't own. A failed digits() leaves out unset but may already
// have moved past some digits, so callers must give up rather than try another form.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  size_t pos() const { return i_; }
  // Reads exactly n digits.
  bool digits(int n, int& out) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
      v = v * 10 + (s_[i_++] - '0');
    }
    out = v;
    return true;
  }
  bool lit(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // One of the given characters; returns it or 0.
  char oneOf(std::string_view set) {
    if (i_ < s_.size() && set.find(s_[i_]) != std::string_view::npos) return s_[i_++];
    return 0;
  }
  bool digitNext() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

Error bad(std::string_view text, std::string_view why) {
  return Error::New(fmt::format("parsing time \"{}\": {}", text, why));
}

}  // namespace

Result<ZonedTime> ParseRFC3339(std::string_view text) {
  Reader r(text);
  int year, month, day, hour, minute, second;
  if (!r.digits(4, year) || !r.lit('-') || !r.digits(2, month) || !r.lit('-') || !r.digits(2, day)) {
    return bad(text, "expected a date as YYYY-MM-DD");
  }
  if (!r.oneOf("Tt")) return bad(text, "expected T between date and time");
  if (!r.digits(2, hour) || !r.lit(':') || !r.digits(2, minute) || !r.lit(':') || !r.digits(2, second)) {
    return bad(text, "expected a time as hh:mm:ss");
  }
  int64_t nanos = 0;
  if (r.lit('.')) {
    if (!r.digitNext()) return bad(text, "expected digits after the decimal point");
    // Nanoseconds the next digit is worth: ".25" adds 2 * 100000000 + 5 * 10000000 = 250000000.
    // After nine digits scale is 0, so longer fractions add nothing and can't overflow.
    int64_t scale = 100000000;
    while (r.digitNext()) {
      int d;
      (void)r.digits(1, d);
      nanos += d * scale;
      scale /= 10;
    }
  }
  int32_t offset = 0;
  if (!r.oneOf("Zz")) {
    char sign = r.oneOf("+-");
    int oh, om;
    if (!sign || !r.digits(2, oh) || !r.lit(':') || !r.digits(2, om)) {
      return bad(text, "expected Z or a zone offset as +hh:mm or -hh:mm");
    }
    if (oh > 23 || om > 59) return bad(text, "zone offset out of range");
    // "-05:30" gives -19800; "-00:00" gives 0, the same as "Z".
    offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  }
  if (!r.done()) return bad(text, fmt::format("extra text after the time at offset {}", r.pos()));

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // Tested before ok(), which also fails for a bad month and would blame the day.
  if (month < 1 || month > 12) return bad(text, "month out of range");
  if (!ymd.ok()) return bad(text, "day out of range");
  // 60 is the leap second that RFC 3339 allows; it lands on the next second.
  if (hour > 23 || minute > 59 || second > 60) return bad(text, "time of day out of range");

  // Whole seconds first: they cannot overflow, while the nanosecond clock
  // only spans the years 1677 to 2262.
  const sys_seconds secs = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} - seconds{offset};
  // The spare second leaves room for the fraction added below.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs.time_since_epoch().count() > kMaxSeconds || secs.time_since_epoch().count() < -kMaxSeconds) {
    return bad(text, "year out of range");
  }
  ZonedTime z;
  z.time = time_point_cast<SysTime::duration>(secs) + nanoseconds{nanos};
  // Already subtracted in secs; kept only to recover the local time.
  z.offset_seconds = offset;
  return z;
}

}  // namespace evr::reqwarden
