// RFC 3339 timestamps: "2024-05-01T10:00:00.25+02:00" and "...Z". The zone
// offset is kept. Pure function; safe from any thread.
#pragma once

#include <string_view>

#include "core/result.h"
#include "reqwarden/request.h"

namespace evr::reqwarden {

// Parses a full date-time: date, "T", time with seconds, optional fraction
// (up to nanoseconds are kept, further digits are read and dropped), and "Z"
// or a numeric offset "+hh:mm"/"-hh:mm". Nothing may follow.
Result<ZonedTime> ParseRFC3339(std::string_view text);

}  // namespace evr::reqwarden
