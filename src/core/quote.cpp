/*
 * Escapes text into double-quoted literals in three styles through one loop. AppendQuoted sends
 * ASCII bytes to AppendASCII, which tries the short escapes first and then the hex forms of the
 * style. Bytes from 0x80 up are copied untouched for kLogJSON; for the other styles
 * Utf8SequenceLength decodes them, and the code point decides between copying and escaping.
 */
#include "core/quote.h"

#include <cstdint>

namespace evr {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the lowest digits * 4 bits of v, highest digit first: 0x2028 with four digits uses shifts
// 12, 8, 4 and 0. Higher bits would be dropped, so callers pass values that fit.
void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 15]);
}

// The short escapes every style shares, and Go's extra ones.
bool AppendShortEscape(std::string& out, unsigned char c, QuoteStyle style) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: break;
  }
  if (style != QuoteStyle::kGo) return false;
  switch (c) {
    case '\a': out += "\\a"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\v': out += "\\v"; return true;
    default: return false;
  }
}

void AppendASCII(std::string& out, unsigned char c, QuoteStyle style) {
  if (AppendShortEscape(out, c, style)) return;
  if (style == QuoteStyle::kGo) {
    // DEL (0x7f) is escaped only in the Go style; both JSON styles let it through as it is.
    if (c < 0x20 || c == 0x7f) return AppendHex(out, "\\x", c, 2);
  } else if (c < 0x20 || (style == QuoteStyle::kJSON && (c == '<' || c == '>' || c == '&'))) {
    return AppendHex(out, "\\u", c, 4);
  }
  out.push_back(static_cast<char>(c));
}

// Go's view of what prints as it is: the C1 controls, the soft hyphen, the
// line and paragraph separators and the byte-order mark do not.
bool GoPrintable(uint32_t cp) { return !(cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF); }

}  // namespace

// Needs i < s.size(). The lead byte gives the length and the first bits, and each continuation
// byte adds six: C3 A9 gives 3 << 6 | 0x29 = 0xE9. On a 0 return *cp_out is left unset.
size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t* cp_out) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) {
    *cp_out = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses code points written in more bytes than they need, such as C0 80 for 0, and values past
  // the end of Unicode.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  *cp_out = cp;
  return n;
}

void AppendQuoted(std::string& out, std::string_view s, QuoteStyle style) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendASCII(out, c, style);
      ++i;
      continue;
    }
    if (style == QuoteStyle::kLogJSON) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = Utf8SequenceLength(s, i, &cp);
    if (n == 0) {  // one byte of invalid UTF-8
      if (style == QuoteStyle::kGo) {
        AppendHex(out, "\\x", c, 2);
      } else {
        out += "\\ufffd";
      }
      // Moves on by one byte only, so a valid sequence right after a bad byte is still recognised.
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029 || (style == QuoteStyle::kGo && !GoPrintable(cp))) {
      // Four digits are enough, since every code point that gets here is at most 0xFEFF.
      AppendHex(out, "\\u", cp, 4);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quoted(std::string_view s, QuoteStyle style) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, style);
  return out;
}

}  // namespace evr
