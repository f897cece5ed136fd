/*
 * Turns doubles into their shortest round-trip text and reads such text back. AppendG takes digits
 * and exponent from std::to_chars in scientific form, then lays the digits out again as plain
 * decimal when the exponent is small enough. ParseFloat deals with the sign and the special names
 * itself and leaves the number proper to std::from_chars, which must use up the whole text.
 */
#include "core/number.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/quote.h"

namespace evr {

void AppendG(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  // from_chars reads a minus but rejects a leading plus, so the plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += sci;  // d.ddde+XX, at least two exponent digits
    return;
  }
  bool neg = mant.front() == '-';
  if (neg) {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  char digits[32];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  // 0.001 has the digit 1 and exp -3, giving "0.", two zeros, then the 1.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  } else if (nd <= static_cast<size_t>(exp) + 1) {
    // 100000 arrives as 1e+05: one digit, then five zeros of padding.
    out.append(digits, nd);
    out.append(static_cast<size_t>(exp) + 1 - nd, '0');
  } else {
    // 123.456 has the digits 123456 and exp 2, so three of them go before the point.
    out.append(digits, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits + exp + 1, nd - static_cast<size_t>(exp) - 1);
  }
}

std::string FormatG(double v) {
  std::string s;
  AppendG(s, v);
  return s;
}

Result<double> ParseFloat(std::string_view text) {
  auto syntax = [&] { return Error::New(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", QuoteGo(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto ieq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
  };
  if (ieq(s, "inf") || ieq(s, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (ieq(s, "nan")) return std::nan("");
  // One sign is already gone and from_chars would take a further minus, so "+-1" has to be refused
  // here.
  if (s.empty() || s[0] == '+' || s[0] == '-') return syntax();
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Tested before the range error, so "1e999x" counts as bad syntax, not as out of range.
  if (r.ptr != s.data() + s.size()) return syntax();
  if (r.ec == std::errc::result_out_of_range) {
    return Error::New(fmt::format("strconv.ParseFloat: parsing {}: value out of range", QuoteGo(text)));
  }
  if (r.ec != std::errc()) return syntax();
  return neg ? -v : v;
}

}  // namespace evr
