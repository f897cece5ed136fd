#include "core/redact.h"

#include <cctype>

namespace evr {

namespace {

// Where the authority that begins at from ends: at the first character that
// ends a URL's authority ("/", "?", "#") or the URL itself in running text
// (white space, quotes, brackets and separators that do not occur there).
size_t AuthorityEnd(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ',' ||
        c == '\\' || c == '`' || std::isspace(static_cast<unsigned char>(c)) ||
        static_cast<unsigned char>(c) < 0x20) {
      return i;
    }
  }
  return s.size();
}

bool SchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

}  // namespace

std::string MaskURL(std::string_view url) { return MaskURLs(url); }

std::string MaskURLs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t pos = 0;
  while (true) {
    const size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    // Only "scheme://": at least one scheme character before the separator.
    if (sep == 0 || !SchemeChar(text[sep - 1])) {
      pos = sep + 3;
      continue;
    }
    const size_t start = sep + 3;
    const size_t end = AuthorityEnd(text, start);
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos) {
      out.append(text.substr(copied, start - copied));
      out.append(kMasked);
      copied = start + at;  // from the '@' on
    }
    pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace evr
