/*
 * Turns two counter readings and the intervals of their passes into a lower and an upper rate, and
 * keeps expected cgroup errors out of the log.
 */
#include "cgroups_collector/stats.h"

#include <fmt/format.h>

#include "core/quote.h"
#include "logger/logger.h"

namespace evr::cgroups_collector {

const Error ErrCgroupDeleted = Error::Fixed("cgroup deleted");
const Error ErrMountPointNotExist = Error::Fixed("mountpoint does not exist");

std::string Stats::String() const {
  return fmt::format("Stats{{Min: {:f}, Max: {:f}, Current: {}, Previous: {}}}", Min, Max, Curr, Prev);
}

Stats StatsTemplate::NewStats(uint64_t p, const TimeInterval& P, uint64_t c, const TimeInterval& C) const {
  // Converting before subtracting avoids unsigned wrap-around when the counter was reset: 100
  // followed by 30 gives -70, which is replaced by 30.
  double delta = static_cast<double>(c) - static_cast<double>(p);
  if (delta < 0) delta = static_cast<double>(c);
  auto rate = [&](MonoTime a, MonoTime b) {
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(a - b).count();
    return span > 0 ? delta / static_cast<double>(span) * factor : 0.0;
  };
  Stats s;
  // The longest possible span gives the lower bound and the shortest the upper. With factor 1e9, a
  // delta of 500 and passes at 0-1 s and 10-11 s, Min is 500 / 11 and Max 500 / 9 per second.
  s.Min = rate(C.After, P.Before);
  s.Max = rate(C.Before, P.After);
  s.Prev = p;
  s.Curr = c;
  return s;
}

bool ignorableErr(const Error& err) {
  return err.Is(ErrCgroupDeleted) || err.Is(ErrMountPointNotExist) || err.IsNotFound();
}

// Groups can vanish between listing and opening, so ignorable errors return without logging.
void checkOpenCgroupErr(const Error& err, std::string_view name) {
  if (!err || ignorableErr(err)) return;
  logger::S().Errorf("failed to open cgroup {}: {}", QuoteGo(name), err);
}

void checkListSubgroupsErr(const Error& err, std::string_view name) { checkOpenCgroupErr(err, name); }


}  // namespace evr::cgroups_collector
