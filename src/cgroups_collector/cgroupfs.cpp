/*
 * Parses numbers from cgroup files and expands nested slice names into paths, without keeping any
 * state.
 */
#include "cgroups_collector/cgroupfs.h"

#include <cerrno>
#include <charconv>

namespace evr::cgroups_collector {

// Use out only after true: "12x" stores 12 before the end check rejects it. Signs, empty text and
// values above 64 bits give false.
bool ParseUint(std::string_view s, uint64_t& out) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string SlicePath(std::string_view name) {
  constexpr std::string_view suffix = ".slice";
  bool isSlice = name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  if (!isSlice || name.find('-') == std::string_view::npos) return std::string(name);
  std::string_view base = name.substr(0, name.size() - suffix.size());
  std::string out;
  size_t pos = 0;
  for (;;) {
    // Each pass takes the prefix up to the next dash, counted from the start of the name. For
    // "a-b.slice" the passes add "a.slice", then "/a-b.slice"; the last finds no dash and takes
    // the whole base.
    size_t dash = base.find('-', pos);
    std::string_view prefix = base.substr(0, dash);
    if (!out.empty()) out.push_back('/');
    out += prefix;
    // A part that already ends in ".slice" keeps its name.
    if (!(prefix.size() >= suffix.size() && prefix.substr(prefix.size() - suffix.size()) == suffix)) out += suffix;
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  return out;
}

}  // namespace evr::cgroups_collector
