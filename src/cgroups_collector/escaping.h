// The names of the store's group directories: a group key percent-encoded
// as one path segment, and back. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace evr::cgroups_collector {

// Path-segment encoding of a group key: letters, digits and - _ . ~ $ & + : = @
// stay, every other byte becomes %XX (upper-case hex).
std::string EscapePathSegment(std::string_view key);
// The reverse: %XX (either case) becomes the byte, "+" stays; a "%" without
// two hex digits fails.
Result<std::string> UnescapePathSegment(std::string_view name);
// Whether an encoded group key may name a directory directly below the
// reports root ("", "." and ".." may not).
bool SafeGroupDirName(std::string_view encoded);

}  // namespace evr::cgroups_collector
