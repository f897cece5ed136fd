// Fuzz target for the readers of files the host (or a local writer) hands the
// daemon: the accounting store's CSV series, /proc and /proc/net files, cgroup
// v1/v2 statistics files, the mount table and the release files. The first
// byte picks the reader; the rest is split at NUL bytes into the contents of
// the files that reader opens, written below a private temp root.
//   0: CSV series of the accounting store, summarised and encoded as rows
//   1: /proc/loadavg        2: /proc/meminfo
//   3: /proc/net/nf_conntrack and the TCP socket tables
//   4: one cgroup v2 group directory
//   5: one cgroup v1 group (cpuacct, memory, blkio) and its cgroup.procs
//   6: the mount table, os-release and system-release texts
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/sender.h"
#include "cgroups_collector/cgroupfs.h"
#include "cgroups_collector/cgroupv1.h"
#include "cgroups_collector/cgroupv2.h"
#include "cgroups_collector/csv.h"
#include "cgroups_collector/reporting.h"
#include "cgroups_collector/saving.h"
#include "core/clock.h"
#include "proc/net/net.h"
#include "proc/proc.h"
#include "utils/release.h"

namespace fs = std::filesystem;

namespace {

// The directory is made on the first call and its path is kept for the life of the process, so
// successive inputs work in the same tree. A target must therefore overwrite or clear what an
// earlier input left there.
const std::string& Root() {
  static const std::string dir = [] {
    // Under TMPDIR when set: the fuzz script gives each run a scratch
    // directory that it removes afterwards.
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/evr-hostfuzz-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the writable buffer of
    // tmpl and not a constant string.
    return std::string(mkdtemp(tmpl.data()));
  }();
  return dir;
}

// Returns exactly max views, so callers can index the result without a size check. Pieces that the
// input lacks are empty, and bytes after the max-th NUL are dropped: "a\0b" with max 3 gives "a",
// "b" and "", while "a\0b\0c" with max 2 loses "c". The views point into the input and must not
// outlive it.
std::vector<std::string_view> Parts(std::string_view in, size_t max) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The index runs one past the last byte so that the final piece, which has no NUL behind it, is
  // still stored.
  for (size_t i = 0; i <= in.size() && out.size() < max; ++i) {
    if (i == in.size() || in[i] == '\0') {
      out.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  while (out.size() < max) out.emplace_back();
  return out;
}

// Errors are ignored on purpose of the harness: a file that could not be written is just one more
// state for the reader to meet. Truncation keeps bytes of a longer earlier input out of this one.
void Write(const std::string& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Needed wherever an input may create fewer files than the one before. Without it, leftovers would
// change the result and a failing input might not fail again when run alone.
void Fresh(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
}

// Accepts every message, so the code under test never sees a send error, but stops the run if a
// message has no content.
class NullSender : public evr::api::Sender {
 public:
  evr::Error Send(const evr::api::Method&, std::string_view payload) override {
    if (payload.empty()) __builtin_trap();
    return {};
  }
};

// Each part is one sample file of metric "cpu_usage" of one group; a part
// may also carry its own group and metric before a '|'.
void CSVSeries(std::string_view in) {
  const std::string root = Root() + "/reports";
  Fresh(root);
  auto parts = Parts(in, 8);
  int n = 0;
  for (auto p : parts) {
    std::string group = "a.slice", metric = "cpu_usage";
    // A bar counts as a separator only within the first 40 bytes, which also bounds the directory
    // name. The part "b.slice|1,2" becomes the text "1,2" in group b.slice.
    if (auto bar = p.find('|'); bar != std::string_view::npos && bar < 40) {
      std::string_view head = p.substr(0, bar);
      p.remove_prefix(bar + 1);
      // A slash or a dot name would lead out of the one directory level meant for the group. A
      // refused head is still cut from the content, and the part then goes to a.slice.
      if (!head.empty() && head.find('/') == std::string_view::npos && head != "." && head != "..") group = head;
    }
    // The running number keeps parts of the same group from overwriting each other: eight parts
    // give report.0.csv to report.7.csv.
    Write(root + "/" + group + "/" + metric + "/report." + std::to_string(n++) + ".csv", p);
  }
  // The first pass feeds each file straight to the reader, the parser and the summary, so their
  // results can be checked against each other before the reporting context walks the same tree.
  for (const auto& file : fs::recursive_directory_iterator(root)) {
    if (!file.is_regular_file()) continue;
    auto rec = evr::cgroups_collector::readCSV(file.path().string());
    if (rec.ok()) {
      auto values = evr::cgroups_collector::seriesFromString(*rec);
      if (values.size() > rec->size()) __builtin_trap();
      // The summary is asked for only when there is at least one value, and it must account for
      // each of them.
      if (!values.empty()) {
        auto s = evr::cgroups_collector::calculateSummary(values);
        if (s.count != values.size()) __builtin_trap();
      }
    }
  }
  NullSender sender;
  evr::FakeClock clock;
  evr::cgroups_collector::reportingContext rc(root, sender, clock);
  auto rows = rc.extractCgroupAccountingStats();
  auto json = evr::cgroups_collector::RowsToJSON(rows);
  // An encoding that succeeds has to be a JSON array, also when no file yielded a row.
  if (json.ok() && (json->empty() || (*json)[0] != '[')) __builtin_trap();
}

// The reader takes the root as a prefix and looks for proc/loadavg below it. Each of the proc
// targets has its own root, so files of one never influence another. Refusing the text is fine,
// but the error must say something.
void LoadAvg(std::string_view in) {
  const std::string root = Root() + "/proc1";
  Write(root + "/proc/loadavg", in);
  auto r = evr::proc::ReadLoadAvg(root);
  if (!r.ok() && r.error().Message().empty()) __builtin_trap();
}

void MemInfo(std::string_view in) {
  const std::string root = Root() + "/proc2";
  Write(root + "/proc/meminfo", in);
  auto r = evr::proc::ReadMemInfo(root);
  if (!r.ok() && r.error().Message().empty()) __builtin_trap();
}

// The parts are the conntrack table, the IPv4 sockets and the IPv6 sockets, in that order. A
// missing part is written as an empty file, so all three files exist for the readers.
void NetTables(std::string_view in) {
  const std::string root = Root() + "/proc3";
  auto parts = Parts(in, 3);
  Write(root + "/proc/net/nf_conntrack", parts[0]);
  Write(root + "/proc/net/tcp", parts[1]);
  Write(root + "/proc/net/tcp6", parts[2]);
  auto c = evr::proc::net::ReadNFConntrack(root);
  if (c.ok()) {
    for (const auto& conn : *c) {
      // A state is text taken from the table, so it can't be longer than the whole table.
      if (conn.State.size() > parts[0].size()) __builtin_trap();
    }
  }
  auto t = evr::proc::net::CountTCP(root);
  if (t.ok() && *t < 0) __builtin_trap();
  auto t6 = evr::proc::net::CountTCP6(root);
  if (t6.ok() && *t6 < 0) __builtin_trap();
}

void CgroupV2(std::string_view in) {
  const std::string dir = Root() + "/v2/a.slice";
  Fresh(dir);
  static const char* const kFiles[] = {"cpu.stat",    "memory.stat",         "memory.current", "memory.peak",
                                       "memory.swap.current", "memory.swap.peak", "memory.events",  "io.stat"};
  auto parts = Parts(in, std::size(kFiles));
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    // An empty part leaves its file out, and Fresh has removed any older one. Inputs can thus
    // describe groups that lack some of the statistics files.
    if (!parts[i].empty()) Write(dir + "/" + kFiles[i], parts[i]);
  }
  evr::cgroups_collector::V2Stat st;
  std::string buf;
  (void)evr::cgroups_collector::ReadV2Stat(dir, st, buf);
  // The whole input, NUL bytes included, also goes directly to the line splitter, which reaches it
  // without the file reading in between.
  evr::cgroups_collector::ForEachKeyValue(in, [](std::string_view k, std::string_view v) {
    uint64_t n = 0;
    (void)evr::cgroups_collector::ParseUint(v, n);
    (void)k;
  });
  (void)evr::cgroups_collector::SlicePath(parts[0].substr(0, 256));
}

void CgroupV1(std::string_view in) {
  const std::string base = Root() + "/v1";
  Fresh(base);
  struct F {
    const char* controller;
    const char* file;
  };
  static const F kFiles[] = {{"cpuacct", "cpuacct.usage"},
                             {"cpuacct", "cpuacct.stat"},
                             {"cpuacct", "cgroup.procs"},
                             {"memory", "memory.stat"},
                             {"memory", "memory.usage_in_bytes"},
                             {"memory", "memory.max_usage_in_bytes"},
                             {"blkio", "blkio.io_service_bytes_recursive"},
                             {"blkio", "blkio.throttle.io_service_bytes"},
                             {"blkio", "blkio.io_serviced_recursive"},
                             {"blkio", "blkio.throttle.io_serviced"}};
  auto parts = Parts(in, std::size(kFiles));
  std::vector<evr::cgroups_collector::Hierarchy> hs;
  // The group directory is made under all three controllers before any file is written, so a group
  // without a single statistics file still exists in each hierarchy.
  for (const char* c : {"cpuacct", "memory", "blkio"}) {
    hs.push_back({c, base + "/" + c});
    std::error_code ec;
    fs::create_directories(base + "/" + c + "/a.slice", ec);
  }
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    if (!parts[i].empty()) Write(base + "/" + kFiles[i].controller + "/a.slice/" + kFiles[i].file, parts[i]);
  }
  auto lib = evr::cgroups_collector::NewCgroupV1Lib(hs);
  auto g = lib->Load("/a.slice");
  // Statistics and process lists can be read only through a loaded group, so a refusal ends the
  // run here.
  if (!g.ok()) return;
  evr::cgroups_collector::V1Stat st;
  (void)(*g)->Stat(st);
  std::vector<evr::cgroups_collector::V1Process> procs;
  // Every subsystem is asked for its processes, although only cpuacct can have a cgroup.procs file
  // here. The others exercise the path for a missing file.
  for (const auto& sub : (*g)->Subsystems()) (void)(*g)->Processes(sub, false, procs);
}

// The three parts are the mount table, the os-release text and the system-release text. None of
// them touches the disk, as these parsers take the text itself.
void HostTexts(std::string_view in) {
  auto parts = Parts(in, 3);
  auto hs = evr::cgroups_collector::KeptHierarchies(std::string(parts[0]));
  for (const auto& h : hs) {
    // Whatever the mount table says, only the three controllers that the v1 reader uses may be
    // kept.
    if (h.name != "cpuacct" && h.name != "memory" && h.name != "blkio") __builtin_trap();
  }
  auto rel = evr::utils::ParseOSRelease(parts[1]);
  evr::utils::ReleaseMap sys;
  (void)evr::utils::ParseSystemRelease(parts[2], sys);
  (void)evr::utils::DistroSupported(rel, true);
  (void)evr::utils::DistroSupported(sys, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte has to exist before it is read; the text behind it may be empty.
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder gives every byte value a reader, so no input is wasted: 9 picks case 2, the same
  // as 2 does.
  switch (data[0] % 7) {
    case 0: CSVSeries(in); break;
    case 1: LoadAvg(in); break;
    case 2: MemInfo(in); break;
    case 3: NetTables(in); break;
    case 4: CgroupV2(in); break;
    case 5: CgroupV1(in); break;
    case 6: HostTexts(in); break;
  }
  return 0;
}
