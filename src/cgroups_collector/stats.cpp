#include "cgroups_collector/stats.h"

#include <fmt/format.h>

#include "logger/logger.h"

namespace evr::cgroups_collector {

const Error ErrCgroupDeleted = Error::Fixed("cgroup deleted");
const Error ErrMountPointNotExist = Error::Fixed("mountpoint does not exist");

std::string Stats::String() const {
  return fmt::format("Stats{{Min: {:f}, Max: {:f}, Current: {}, Previous: {}}}", Min, Max, Curr, Prev);
}

Stats StatsTemplate::NewStats(uint64_t p, const TimeInterval& P, uint64_t c, const TimeInterval& C) const {
  double delta = static_cast<double>(c) - static_cast<double>(p);
  if (delta < 0) delta = static_cast<double>(c);
  auto rate = [&](MonoTime a, MonoTime b) {
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(a - b).count();
    return span > 0 ? delta / static_cast<double>(span) * factor : 0.0;
  };
  Stats s;
  s.Min = rate(C.After, P.Before);
  s.Max = rate(C.Before, P.After);
  s.Prev = p;
  s.Curr = c;
  return s;
}

bool ignorableErr(const Error& err) {
  return err.Is(ErrCgroupDeleted) || err.Is(ErrMountPointNotExist) || err.IsNotFound();
}

void checkOpenCgroupErr(const Error& err, std::string_view name) {
  if (!err || ignorableErr(err)) return;
  logger::S().Errorf("failed to open cgroup {}: {}", Quote(name), err);
}

void checkListSubgroupsErr(const Error& err, std::string_view name) { checkOpenCgroupErr(err, name); }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace evr::cgroups_collector
