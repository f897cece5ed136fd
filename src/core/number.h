// Number texts that read back exactly, in the forms messages, tags and the
// CSV store use: the shortest round-trip %g text, and its reader. Pure
// functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace evr {

// Shortest round-trip %g text of v: plain decimal for exponents from -4 to 5
// (0.0001, 123456, 1.5), exponent form otherwise (1.234567e+06, 1e-05);
// NaN, +Inf, -Inf.
std::string FormatG(double v);
void AppendG(std::string& out, double v);

// One text as a 64-bit float: optional sign, decimal or exponent form,
// Inf/Infinity/NaN in any letter case. Errors read
// "strconv.ParseFloat: parsing <%q text>: invalid syntax" (or "value out of range").
Result<double> ParseFloat(std::string_view text);

}  // namespace evr
