/*
 * Reads files below /proc/net and cuts their text up through views: SplitLines gives lines, Fields
 * gives columns, and ParseUint turns a column into a bounded number. ReadNFConntrack chains all
 * three, and its views point into the file's text, so that string has to outlive them. The first
 * failing step ends the read and its error goes back to the caller. The socket counters skip this
 * parsing and count line feeds.
 */
#include "proc/net/net.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace evr::proc::net {

namespace {
constexpr size_t kMaxLine = 64 * 1024;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::string UnderRoot(std::string_view root, std::string_view path) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return std::string(root) + std::string(path);
}

Result<std::vector<std::string_view>> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    size_t end = j == std::string_view::npos ? text.size() : j;
    std::string_view line = text.substr(i, end - i);
    // Checked before a trailing '\r' is cut, so that byte counts towards the limit; a line of
    // exactly 65536 bytes still passes.
    if (line.size() > kMaxLine) return Error::New("token too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Text that ends in a line feed yields no extra empty line: "a\n" gives just "a". Blank lines
    // in between are kept.
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return lines;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !IsSpace(line[j])) ++j;
    // Trailing white space leaves j equal to i, so no empty field is added.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // On overflow from_chars still consumes all the digits, so a too long number passes this test
  // and is reported as out of range below. "12x" stops short of the end, and "-1" is invalid for
  // an unsigned type.
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return Error::New(fmt::format("parsing \"{}\": invalid syntax", s));
  }
  // With bits = 8, 255 >> 8 is 0 and passes, while 256 >> 8 is 1 and fails. Testing bits < 64
  // first avoids a shift by the full width, which is undefined.
  if (ec == std::errc::result_out_of_range || (bits < 64 && v >> bits != 0)) {
    return Error::New(fmt::format("parsing \"{}\": value out of range", s));
  }
  return v;
}

Result<std::vector<Connection>> ReadNFConntrack(std::string_view root) {
  auto data = ReadWholeFile(UnderRoot(root, "/proc/net/nf_conntrack"));
  if (!data.ok()) return data.error();
  auto lines = SplitLines(*data);
  if (!lines.ok()) return lines.error();
  std::vector<Connection> out;
  for (std::string_view line : *lines) {
    auto f = Fields(line);
    if (f.size() < 6) continue;
    auto l3 = ParseUint(f[1], 8);
    if (!l3.ok()) return l3.error();
    auto l4 = ParseUint(f[3], 8);
    if (!l4.ok()) return l4.error();
    auto timeout = ParseUint(f[4]);
    if (!timeout.ok()) return timeout.error();
    Connection c{static_cast<uint8_t>(*l3), static_cast<uint8_t>(*l4), *timeout, {}};
    // A UDP entry has no state column, so its State begins directly with "src=".
    for (size_t k = 5; k < f.size(); ++k) {
      if (k > 5) c.State += ' ';
      c.State.append(f[k]);
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<int64_t> countLines(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data.ok()) return data.error();
  const std::string& d = *data;
  int64_t lines = 0;
  for (char c : d) lines += c == '\n';
  // Counts a last line without a line feed: "header\na\nb" has two feeds, making three lines and a
  // result of 2.
  if (!d.empty() && d.back() != '\n') ++lines;
  return lines > 1 ? lines - 1 : 0;
}

Result<int64_t> CountTCP(std::string_view root) { return countLines(UnderRoot(root, "/proc/net/tcp")); }
Result<int64_t> CountTCP6(std::string_view root) { return countLines(UnderRoot(root, "/proc/net/tcp6")); }

}  // namespace evr::proc::net
