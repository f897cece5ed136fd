/*
 * Parses /proc/loadavg and /proc/meminfo below a root directory, using the line, field and number
 * helpers of the net namespace. Load averages are taken by position, so too few fields are an
 * error. Memory values are taken by name: the lines are first gathered in a map, then a static
 * table copies the known keys into MemInfo. Unknown or absent keys are therefore accepted, whereas
 * a malformed number or a foreign unit ends the read.
 */
#include "proc/proc.h"

#include <cerrno>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "core/strings.h"
#include "proc/net/net.h"

namespace evr::proc {

using net::Fields;
using net::ParseUint;
using net::SplitLines;
using net::UnderRoot;

namespace {

// strtod needs a terminated string, hence the copy; comparing end with the copy's end rejects
// trailing text such as "0.5x".
Result<double> ParseFloat(std::string_view s) {
  std::string text(s);
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) {
    return Error::New(fmt::format("parsing \"{}\": invalid syntax", s));
  }
  // ERANGE can also mean underflow, where the result is close to zero and is accepted. Only
  // overflow is refused: "1e400" gives infinity and fails.
  if (errno == ERANGE && (v > 1 || v < -1)) {
    return Error::New(fmt::format("parsing \"{}\": value out of range", s));
  }
  return v;
}


// Each field of MemInfo with its kernel key and, for some, the alternative key.
struct MemField {
  const char* key;
  const char* alt;
  // A pointer to member lets one loop in ReadMemInfo fill every listed field; each must be a
  // uint64_t.
  uint64_t MemInfo::*field;
};
// The lookup key is the member's own spelling, so renaming a MemInfo member changes the key
// searched for. FA adds a second spelling for keys such as "Active(anon)", which cannot be a C++
// name.
#define F(name) {#name, nullptr, &MemInfo::name}
#define FA(name, alt) {#name, alt, &MemInfo::name}
const MemField kMemFields[] = {
    F(MemTotal), F(MemFree), F(MemAvailable), F(Buffers), F(Cached), F(SwapCached), F(Active), F(Inactive),
    FA(ActiveAnon, "Active(anon)"), FA(InactiveAnon, "Inactive(anon)"), FA(ActiveFile, "Active(file)"),
    FA(InactiveFile, "Inactive(file)"), F(Unevictable), F(Mlocked), F(HighTotal), F(HighFree), F(LowTotal),
    F(LowFree), F(MmapCopy), F(SwapTotal), F(SwapFree), F(Dirty), F(Writeback), F(AnonPages), F(Mapped), F(Shmem),
    F(KReclaimable), F(Slab), F(SReclaimable), F(SUnreclaim), F(KernelStack), F(PageTables), F(Quicklists),
    FA(NFSUnstable, "NFS_Unstable"), F(Bounce), F(WritebackTmp), F(CommitLimit), FA(CommittedAs, "Committed_AS"),
    F(VmallocTotal), F(VmallocUsed), F(VmallocChunk), F(HardwareCorrupted), F(AnonHugePages), F(ShmemHugePages),
    F(ShmemPmdMapped), F(CmaTotal), F(CmaFree), FA(HugePagesTotal, "HugePages_Total"),
    FA(HugePagesFree, "HugePages_Free"), FA(HugePagesRsvd, "HugePages_Rsvd"), FA(HugePagesSurp, "HugePages_Surp"),
    F(Hugepagesize), F(DirectMap4k), F(DirectMap4M), F(DirectMap2M), F(DirectMap1G),
};
#undef F
#undef FA

}  // namespace

std::string IncorrectUnitError::Text() const {
  return fmt::format("incorrect value unit: {}, file contents: {}", Unit, Data);
}

Result<LoadAvg> ReadLoadAvg(std::string_view root) {
  auto data = ReadWholeFile(UnderRoot(root, "/proc/loadavg"));
  if (!data.ok()) return data.error();
  std::string_view trimmed = TrimSpace(*data);
  auto f = Fields(trimmed);
  if (f.size() < 5) return Error::New(fmt::format("incorrect number of fields: {}", trimmed));
  std::string_view proc = f[3];
  size_t slash = proc.find('/');
  // Exactly one slash is required: "1/80" splits into 1 and 80, while "180" and "1/8/0" are
  // refused. An empty side, as in "/80", gets past here and fails in ParseUint.
  if (slash == std::string_view::npos || proc.find('/', slash + 1) != std::string_view::npos) {
    return Error::New(fmt::format("incorrect process format: {}", trimmed));
  }
  LoadAvg l;
  double* floats[] = {&l.Last1Min, &l.Last5Min, &l.Last15Min};
  for (int i = 0; i < 3; ++i) {
    auto v = ParseFloat(f[i]);
    if (!v.ok()) return v.error();
    *floats[i] = *v;
  }
  std::string_view ints[] = {proc.substr(0, slash), proc.substr(slash + 1), f[4]};
  uint64_t* targets[] = {&l.ProcessRunning, &l.ProcessTotal, &l.LastPID};
  for (int i = 0; i < 3; ++i) {
    auto v = ParseUint(ints[i]);
    if (!v.ok()) return v.error();
    *targets[i] = *v;
  }
  return l;
}

Result<MemInfo> ReadMemInfo(std::string_view root) {
  auto data = ReadWholeFile(UnderRoot(root, "/proc/meminfo"));
  if (!data.ok()) return data.error();
  auto lines = SplitLines(*data);
  if (!lines.ok()) return lines.error();
  std::unordered_map<std::string, uint64_t> values;
  for (std::string_view line : *lines) {
    auto f = Fields(line);
    // Two fields are a plain count, as in "HugePages_Total: 0"; three include a unit.
    if (f.size() < 2 || f.size() > 3) continue;
    if (f.size() == 3 && f[2] != "kB") {
      IncorrectUnitError detail{std::string(f[2]), *data};
      // The text is built first because detail is moved from in the next statement.
      std::string text = detail.Text();
      return Error::WithDetail(std::move(text), std::move(detail));
    }
    std::string_view key = f[0];
    while (!key.empty() && key.back() == ':') key.remove_suffix(1);
    auto v = ParseUint(f[1]);
    if (!v.ok()) return v.error();
    // Numbers are stored as written, so those with a unit stay in kB; a repeated key keeps its
    // last value.
    values[std::string(key)] = *v;
  }
  MemInfo m;
  for (const MemField& mf : kMemFields) {
    auto it = values.find(mf.key);
    // The alternative is tried only when the first key is absent, so the member's spelling wins if
    // both occur.
    if (it == values.end() && mf.alt) it = values.find(mf.alt);
    if (it != values.end()) m.*mf.field = it->second;
  }
  return m;
}

}  // namespace evr::proc
