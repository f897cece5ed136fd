// Quoted text in each form the programs write, from one escaping routine:
//   kJSON     payloads: a JSON string literal, HTML-safe (<, >, & as \u003c,
//             \u003e, \u0026), U+2028/2029 escaped, invalid UTF-8 as \ufffd;
//   kLogJSON  field values of log lines: a JSON string literal with only the
//             quote, the backslash and control characters escaped, every
//             other byte as it is;
//   kGo       the %q form of messages: \a \b \f \n \r \t \v, \xXX for other
//             control bytes and for bytes of invalid UTF-8, \uXXXX for
//             non-printable characters, printable UTF-8 kept.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace evr {

enum class QuoteStyle { kJSON, kLogJSON, kGo };

// Appends s in double quotes, escaped as style says.
void AppendQuoted(std::string& out, std::string_view s, QuoteStyle style);
std::string Quoted(std::string_view s, QuoteStyle style);

// The named forms.
inline std::string QuoteGo(std::string_view s) { return Quoted(s, QuoteStyle::kGo); }
inline std::string QuoteLogJSON(std::string_view s) { return Quoted(s, QuoteStyle::kLogJSON); }

// Length of the valid UTF-8 sequence at s[i] (1 for ASCII), or 0 when the
// bytes there are not one; *cp receives the code point.
size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t* cp);

}  // namespace evr
