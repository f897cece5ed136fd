// Small text helpers shared by the readers of host and configuration files.
// Pure functions; safe from any thread.
#pragma once

#include <string_view>
#include <type_traits>

namespace evr {

// s without leading and trailing white space (blank, \t, \n, \v, \f, \r).
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Calls fn(line) for every line of text, without its line feed; a last line
// without one counts, an empty text has none. When fn returns bool, false
// stops the walk.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if constexpr (std::is_same_v<std::invoke_result_t<Fn&, std::string_view>, bool>) {
      if (!fn(line)) return;
    } else {
      fn(line);
    }
  }
}

}  // namespace evr
