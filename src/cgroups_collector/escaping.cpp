/*
 * Maps a group key to a single directory name and back, one byte at a time. A slash becomes %2F,
 * so "/a b" is stored as "%2Fa%20b" and needs no nested directories. The percent sign is encoded
 * too, which makes decoding an encoded key return the original.
 */
#include "cgroups_collector/escaping.h"

#include <fmt/format.h>

#include "core/quote.h"

namespace evr::cgroups_collector {

std::string EscapePathSegment(std::string_view key) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (unsigned char c : key) {
    // strchr also finds the terminating zero of the list, hence the separate test for 0 below.
    bool keep = std::isalnum(c) || std::strchr("-_.~$&+:=@", c) != nullptr;
    if (c != 0 && c < 0x80 && keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Result<std::string> UnescapePathSegment(std::string_view name) {
  auto unhex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      out.push_back(name[i]);
      continue;
    }
    // Both digits must lie inside the name: in "%4" i + 2 equals the size, so it fails.
    if (i + 2 >= name.size() || unhex(name[i + 1]) < 0 || unhex(name[i + 2]) < 0) {
      std::string_view bad = name.substr(i, std::min<size_t>(3, name.size() - i));
      return Error::New(fmt::format("invalid URL escape {}", QuoteGo(bad)));
    }
    out.push_back(static_cast<char>(unhex(name[i + 1]) << 4 | unhex(name[i + 2])));
    i += 2;
  }
  return out;
}

// Dots pass through the encoder unchanged, so the keys "." and ".." have to be refused here.
bool SafeGroupDirName(std::string_view encoded) {
  return !encoded.empty() && encoded != "." && encoded != ".." && encoded.find('/') == std::string_view::npos;
}

}  // namespace evr::cgroups_collector
