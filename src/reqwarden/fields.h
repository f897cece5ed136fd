// The fields of one blocked-request datagram, "address|list|time[|...]", as
// ParseRequest reads them, without logging (so parsers and fuzzers can use
// it alone). Pure function; safe from any thread.
#pragma once

#include <string_view>

#include "core/result.h"
#include "reqwarden/request.h"

namespace evr::reqwarden {

// Fewer than 3 fields: "not enough values: [f1 f2]". A bad time: the time
// parser's error. A bad address: an empty IP and no error.
Result<Request> ParseFields(std::string_view text);

}  // namespace evr::reqwarden
