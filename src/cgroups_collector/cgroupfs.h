// Parsers of the "key value" and io.stat layouts of cgroup files (read with
// ReadFileInto of core/fs.h into the worker's own buffers). Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"
#include "core/strings.h"

namespace evr::cgroups_collector {

// Calls fn(key, value_text) for every "key value" line of text.
template <class Fn>
void ForEachKeyValue(std::string_view text, Fn&& fn) {
  ForEachLine(text, [&](std::string_view line) {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) {
      if (!line.empty()) fn(line, std::string_view());
      return;
    }
    fn(line.substr(0, sp), line.substr(sp + 1));
  });
}

// A decimal unsigned number (trailing white space allowed).
bool ParseUint(std::string_view s, uint64_t& out);

// The path of a systemd unit below the hierarchy: a-b-c.slice gives
// a.slice/a-b.slice/a-b-c.slice; names that are not nested slices stay.
std::string SlicePath(std::string_view name);

}  // namespace evr::cgroups_collector
