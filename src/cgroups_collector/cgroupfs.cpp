#include "cgroups_collector/cgroupfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace evr::cgroups_collector {

Error ReadFileInto(const std::string& path, std::string& buf) {
  buf.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Errno("open " + path, errno);
  if (buf.capacity() < 4096) buf.reserve(4096);
  for (;;) {
    size_t old = buf.size();
    if (buf.capacity() - old < 1024) buf.reserve(buf.capacity() * 2);
    buf.resize(buf.capacity());
    ssize_t n = ::read(fd, buf.data() + old, buf.size() - old);
    if (n < 0) {
      int e = errno;
      buf.resize(old);
      if (e == EINTR) continue;
      ::close(fd);
      return Error::Errno("read " + path, e);
    }
    buf.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  return {};
}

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
