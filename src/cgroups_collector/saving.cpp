#include "cgroups_collector/saving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "cgroups_collector/message/message.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/number.h"
#include "core/quote.h"
#include "logger/logger.h"

namespace evr::cgroups_collector {

namespace fs = std::filesystem;

savingContext::savingContext(std::string reportsRoot, Clock& clock)
    : reportsRoot_(std::move(reportsRoot)), clock_(clock) {}

cgroupSeries& savingContext::recordLocked(const std::string& group) {
  auto it = cgSeries_.find(group);
  if (it == cgSeries_.end()) {
    it = cgSeries_.emplace(group, cgroupSeries{clock_.Now(), {}}).first;
  }
  return it->second;
}

void savingContext::appendMetric(const std::string& group, const std::string& metric, double value) {
  MutexLock l(mu_);
  recordLocked(group).seriesMap[metric].push_back(value);
}

namespace {
// Series names in the order of the collectors' tables.
const std::string kV2Names[] = {
    "PIDs", "MemoryUsage", "MemoryMaxUsage", "MemorySwapUsage", "MemorySwapMaxUsage", "MemoryKernelStack",
    "MemoryTotalMappedFile", "MemoryTotalInactiveAnon", "MemoryTotalActiveAnon", "MemoryTotalInactiveFile",
    "MemoryTotalActiveFile", "CpuUser", "CpuKernel", "CpuTotalMin", "CpuTotalMax", "IoMajor", "IoMinor",
    "IoRbytes", "IoWbytes", "IoRios", "IoWios"};
const std::string kV1Names[] = {
    "PIDs", "MemoryTotalRSS", "MemoryTotalMappedFile", "MemoryTotalInactiveAnon", "MemoryTotalActiveAnon",
    "MemoryTotalInactiveFile", "MemoryTotalActiveFile", "MemoryTotalCache", "CpuUser", "CpuKernel", "CpuTotalMin",
    "CpuTotalMax", "IoServiceBytesRecursiveRead", "IoServiceBytesRecursiveWrite", "IoServiceBytesRecursiveSync",
    "IoServiceBytesRecursiveAsync", "IoServiceBytesRecursiveTotalMin", "IoServiceBytesRecursiveTotalMax",
    "IoServicedRecursiveRead", "IoServicedRecursiveWrite", "IoServicedRecursiveSync", "IoServicedRecursiveAsync",
    "IoServicedRecursiveTotalMin", "IoServicedRecursiveTotalMax"};

template <size_t N>
void AppendRow(cgroupSeries& rec, const std::string (&names)[N], const double (&values)[N]) {
  for (size_t i = 0; i < N; ++i) rec.seriesMap[names[i]].push_back(values[i]);
}
double D(uint64_t v) { return static_cast<double>(v); }
}  // namespace

void savingContext::appendGroupMeasurementV2(const groupsMeasurementV2& m) {
  MutexLock l(mu_);
  for (const auto& [key, g] : m.Stats) {
    const double values[] = {static_cast<double>(g.PIDs), D(g.Memory.Usage), D(g.Memory.MaxUsage),
                             D(g.Memory.SwapUsage), D(g.Memory.SwapMaxUsage), D(g.Memory.KernelStack),
                             D(g.Memory.FileMapped), D(g.Memory.InactiveAnon), D(g.Memory.ActiveAnon),
                             D(g.Memory.InactiveFile), D(g.Memory.ActiveFile), g.CPU.User.Min, g.CPU.Kernel.Min,
                             g.CPU.Total.Min, g.CPU.Total.Max, D(g.IO.Major.Curr), D(g.IO.Minor.Curr),
                             D(g.IO.Rbytes.Curr), D(g.IO.Wbytes.Curr), D(g.IO.Rios.Curr), D(g.IO.Wios.Curr)};
    AppendRow(recordLocked(key), kV2Names, values);
  }
}

void savingContext::appendGroupMeasurementV1(const groupsMeasurementV1& m) {
  MutexLock l(mu_);
  for (const auto& [key, g] : m.Stats) {
    const auto& b = g.IO.IoServiceBytesRecursive;
    const auto& s = g.IO.IoServicedRecursive;
    const double values[] = {static_cast<double>(g.PIDs), D(g.Memory.TotalRSS), D(g.Memory.TotalMappedFile),
                             D(g.Memory.TotalInactiveAnon), D(g.Memory.TotalActiveAnon),
                             D(g.Memory.TotalInactiveFile), D(g.Memory.TotalActiveFile), D(g.Memory.TotalCache),
                             g.CPU.User.Min, g.CPU.Kernel.Min, g.CPU.Total.Min, g.CPU.Total.Max, b.Read.Min,
                             b.Write.Min, b.Sync.Min, b.Async.Min, b.Total.Min, b.Total.Max, s.Read.Min,
                             s.Write.Min, s.Sync.Min, s.Async.Min, s.Total.Min, s.Total.Max};
    AppendRow(recordLocked(key), kV1Names, values);
  }
}

std::map<std::string, cgroupSeries> savingContext::copyAndClearCgroupSeries() {
  std::map<std::string, cgroupSeries> out;
  MutexLock l(mu_);
  out.swap(cgSeries_);
  return out;
}

void savingContext::saveMetrics(SysTime t) {
  const std::string fileName = fmt::format("report.{}.csv", UnixSeconds(t));
  std::map<std::string, cgroupSeries> records = copyAndClearCgroupSeries();
  std::vector<std::string> texts;
  for (const auto& [key, rec] : records) {
    std::string encoded = EscapePathSegment(key);
    // Keys arrive from the report socket too: only names that stay one level
    // below the reports root are written.
    if (!SafeGroupDirName(encoded)) continue;
    const double start = static_cast<double>(UnixSeconds(rec.start));
    for (const auto& [metric, values] : rec.seriesMap) {
      std::string dir = reportsRoot_ + "/" + encoded + "/" + metric;
      if (Error err = OsFs().MkdirAll(dir, 0700)) {
        logger::S().Errorf("failed to make directory {}: {}", dir, err);
        continue;
      }
      texts.clear();
      texts.reserve(values.size() + 1);
      for (double v : values) texts.push_back(FormatG(v));
      texts.push_back(FormatG(start));
      std::string path = dir + "/" + fileName;
      if (Error err = writeCSV(path, texts)) {
        logger::S().Errorf("failed to write csv to {}: {}", path, err);
      }
    }
  }
}

void savingContext::DoSaving() { saveMetrics(clock_.Now()); }

void savingContext::DoCleanup() {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(reportsRoot_, ec))) return;
  fs::directory_iterator it(reportsRoot_, ec);
  if (ec) {
    logger::S().Errorf("failed to read directory {}: {}", reportsRoot_, Error::Errno("open " + reportsRoot_, ec.value()));
    return;
  }
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& p : entries) {
    std::error_code rec;
    fs::remove_all(p, rec);
    if (rec) {
      logger::S().Errorf("failed to remove directory {}: {}", p.string(), Error::Errno("remove " + p.string(), rec.value()));
    }
  }
}

void savingContext::handle(std::string_view body) {
  auto m = message::DecodeBody(body);
  if (!m.ok()) {
    logger::S().Errorf("failed to unmarshal message: {}", m.error());
    return;
  }
  appendMetric(message::GetSlice(*m), kExecutionTimeMetric, static_cast<double>(message::GetTimeNs(*m)));
}

// --- encoding ---

std::string EscapePathSegment(std::string_view key) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (unsigned char c : key) {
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
    if (i + 2 >= name.size() || unhex(name[i + 1]) < 0 || unhex(name[i + 2]) < 0) {
      std::string_view bad = name.substr(i, std::min<size_t>(3, name.size() - i));
      return Error::New(fmt::format("invalid URL escape {}", QuoteGo(bad)));
    }
    out.push_back(static_cast<char>(unhex(name[i + 1]) << 4 | unhex(name[i + 2])));
    i += 2;
  }
  return out;
}

bool SafeGroupDirName(std::string_view encoded) {
  return !encoded.empty() && encoded != "." && encoded != ".." && encoded.find('/') == std::string_view::npos;
}

// --- CSV ---

Error writeCSV(const std::string& path, const std::vector<std::string>& record) {
  std::string line;
  for (size_t i = 0; i < record.size(); ++i) {
    if (i) line.push_back(',');
    line += record[i];
  }
  line.push_back('\n');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Errno("open " + path, errno);
  Error err;
  if (int e = WriteAll(fd, line); e != 0) err = Error::Errno("write " + path, e);
  if (!err && ::fsync(fd) != 0) err = Error::Errno("sync " + path, errno);
  if (::close(fd) != 0 && !err) err = Error::Errno("close " + path, errno);
  // A file cut short (a full disk takes what fits) would read back as a
  // record with wrong values; a failed write leaves no file.
  if (err) ::unlink(path.c_str());
  return err;
}

Result<std::vector<std::string>> readCSV(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Errno("open " + path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Error::Errno("read " + path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Only the first record is wanted: stop once a non-empty line is complete.
    size_t first = data.find_first_not_of("\r\n");
    if (first != std::string::npos && data.find('\n', first) != std::string::npos) break;
  }
  ::close(fd);

  size_t pos = data.find_first_not_of("\r\n");
  std::vector<std::string> fields;
  if (pos == std::string::npos) return fields;  // empty file: no record
  std::string field;
  int line = 1 + static_cast<int>(std::count(data.begin(), data.begin() + pos, '\n'));
  for (;;) {
    if (pos < data.size() && data[pos] == '"') {
      ++pos;
      for (;;) {
        if (pos >= data.size()) {
          return Error::New(fmt::format("record on line {}: extraneous or missing \" in quoted-field", line));
        }
        if (data[pos] == '"') {
          if (pos + 1 < data.size() && data[pos + 1] == '"') {
            field.push_back('"');
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        field.push_back(data[pos++]);
      }
      if (pos < data.size() && data[pos] != ',' && data[pos] != '\n' && data[pos] != '\r') {
        return Error::New(fmt::format("parse error on line {}: extraneous or missing \" in quoted-field", line));
      }
    } else {
      while (pos < data.size() && data[pos] != ',' && data[pos] != '\n') {
        if (data[pos] == '"') return Error::New(fmt::format("parse error on line {}: bare \" in non-quoted-field", line));
        field.push_back(data[pos++]);
      }
      if (!field.empty() && field.back() == '\r' && (pos >= data.size() || data[pos] == '\n')) field.pop_back();
    }
    fields.push_back(std::move(field));
    field.clear();
    if (pos < data.size() && data[pos] == ',') {
      ++pos;
      continue;
    }
    break;
  }
  return fields;
}

std::vector<std::string> seriesToString(const series& s) {
  std::vector<std::string> out;
  out.reserve(s.size());
  for (double v : s) out.push_back(FormatG(v));
  return out;
}

series seriesFromString(const std::vector<std::string>& texts) {
  series out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto v = ParseFloat(t);
    if (!v.ok()) {
      logger::S().Errorf("failed to parse float {}: {}", t, v.error());
      continue;
    }
    out.push_back(*v);
  }
  return out;
}

}  // namespace evr::cgroups_collector
