/*
 * Samples cgroup v1 groups from the cpuacct, memory and blkio hierarchies and turns their counters
 * into rates. A pass lists the processes below the watched slices, which yields the group keys and
 * process counts, then opens each key, reads its counters and compares them with the pass before.
 * The result goes to the context's saving side. Groups are opened through the context's cache, and
 * a handle remembers which hierarchies held the group when it was loaded. The handles of one
 * library share a read buffer, so they must not be used from two threads at once.
 */
#include "cgroups_collector/cgroupv1.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "cgroups_collector/cgroupfs.h"
#include "cgroups_collector/cgroups_collector.h"
#include "logger/logger.h"

namespace evr::cgroups_collector {

// A value of its own, so that collectGroupStatsV1 can recognise it and skip the group without
// logging.
const Error ErrUnknownValue = Error::Fixed("statistics value is (unknown)");

// Gives one entry per subsystem, not per mount: a cgroup mount at "/sys/fs/cgroup/cpu,cpuacct"
// with options "rw,cpu,cpuacct" yields cpuacct with that directory.
std::vector<Hierarchy> KeptHierarchies(const std::string& mountsText) {
  std::vector<Hierarchy> out;
  std::istringstream in(mountsText);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string dev, dir, type, opts;
    // The type must match exactly, which leaves out cgroup2; lines with fewer than four fields are
    // skipped.
    if (!(ls >> dev >> dir >> type >> opts) || type != "cgroup") continue;
    std::istringstream os(opts);
    std::string opt;
    while (std::getline(os, opt, ',')) {
      if (opt != "cpuacct" && opt != "memory" && opt != "blkio") continue;
      // The first mount of a subsystem wins. A second blkio entry would make Stat add the same
      // bytes twice.
      bool seen = std::any_of(out.begin(), out.end(), [&](const Hierarchy& h) { return h.name == opt; });
      if (!seen) out.push_back({opt, dir});
    }
  }
  return out;
}

namespace {

// Follows symbolic links, and takes a failed stat for "not a directory".
bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads path into buf; a missing file sets missing and is no error.
Error ReadStatFile(const std::string& path, std::string& buf, bool& missing) {
  Error err = ReadFileInto(path, buf);
  missing = err && err.IsNotFound();
  return missing ? Error() : err;
}

// cpuacct.stat counts in clock ticks of 1/100 s. 10^7 ns per tick, in a wide
// type: the product of ticks and 10^9 would wrap after weeks of CPU time on a
// large host. A count beyond 64 bits of nanoseconds stays at the largest.
uint64_t TicksToNanoseconds(uint64_t ticks) {
  // 250 ticks give 2500000000 ns, or 2.5 s; from 1844674407371 ticks on the result stays at
  // UINT64_MAX.
  const unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * 10000000u;
  return ns > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ns);
}

Error ParseNumber(const std::string& path, std::string_view text, uint64_t& out) {
  if (ParseUint(text, out)) return {};
  if (text.find("(unknown)") != std::string_view::npos) return ErrUnknownValue;
  // Quotes at most 32 characters, so a file with unexpected content does not flood the log.
  return Error::New("failed to parse " + path + ": " + std::string(text.substr(0, 32)));
}

// Sums the operations of a blkio file into dst; returns whether any entry was found.
Error ReadBlkio(const std::string& path, std::string& buf, uint64_t (&dst)[5], bool& any) {
  // The sums are added to dst, so the caller must pass zeros. The flag tells a file without
  // entries from one whose entries are all 0, which decides whether Stat turns to the other file.
  any = false;
  bool missing = false;
  if (Error err = ReadStatFile(path, buf, missing)) return err;
  if (missing) return {};
  // The order fixes the index in dst, and SetIo relies on it. With "8:0 Read 4096" and "8:16 Read
  // 1024", dst[0] becomes 5120.
  static const std::string_view ops[5] = {"Read", "Write", "Sync", "Async", "Total"};
  Error err;
  ForEachLine(buf, [&](std::string_view line) {
    std::string_view f[3];
    int nf = 0;
    size_t i = 0;
    // Counts up to four fields but stores three; the fourth only serves to have an overlong line
    // refused below.
    while (i < line.size() && nf < 4) {
      while (i < line.size() && line[i] == ' ') ++i;
      if (i >= line.size()) break;
      size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      if (nf < 3) f[nf] = line.substr(i, j - i);
      ++nf;
      i = j;
    }
    // That line has two fields, as in "Total 5120"; adding it would count every device again.
    // Blank lines are passed over too.
    if (nf == 0 || (nf == 2 && f[0] == "Total")) return true;  // the grand total line
    if (nf != 3) {
      err = Error::New("invalid line in " + path + ": " + std::string(line));
      return false;
    }
    uint64_t v = 0;
    // Each entry assigns err, so the walk has to stop at the first failure, or the next good line
    // would wipe it out.
    if ((err = ParseNumber(path, f[2], v))) return false;
    any = true;
    // An operation that is not in the list, such as Discard, matches nothing and is left out,
    // though it still counts as an entry.
    for (int k = 0; k < 5; ++k) {
      if (f[1] == ops[k]) dst[k] += v;
    }
    return true;
  });
  return err;
}

// One group across the hierarchies that hold it: the group's directory is each mount followed by
// the same relative path. Sharing ownership of the buffer lets a cached handle outlive the library
// that made it.
class v1Handle : public cgroupV1Type {
 public:
  v1Handle(std::vector<Hierarchy> in, std::string rel, std::shared_ptr<std::string> buf)
      : in_(std::move(in)), rel_(std::move(rel)), buf_(std::move(buf)) {}

  std::vector<std::string> Subsystems() const override {
    std::vector<std::string> out;
    for (const auto& h : in_) out.push_back(h.name);
    return out;
  }

  Error Processes(const std::string& subsystem, bool recursive, std::vector<V1Process>& out) const override {
    for (const auto& h : in_) {
      if (h.name == subsystem) return listProcs(h.name, h.mount + rel_, recursive, out);
    }
    // A hierarchy that does not hold the group ends up here as well, so listSubgroupsV1 asks
    // Subsystems first.
    return Error::New("cgroup: subsystem " + subsystem + " is not loaded");
  }

  Error Stat(V1Stat& out) override {
    // The caller reuses one V1Stat for all groups, and ReadBlkio adds to what it finds, so old
    // figures must go first. Files that are missing leave their zeros; any other failure returns
    // at once with out partly filled.
    out = V1Stat{};
    std::string& buf = *buf_;
    bool missing = false;
    for (const auto& h : in_) {
      std::string dir = h.mount + rel_;
      if (h.name == "cpuacct") {
        std::string path = dir + "/cpuacct.usage";
        if (Error err = ReadStatFile(path, buf, missing)) return err;
        if (!missing) {
          if (Error err = ParseNumber(path, buf, out.CpuTotal)) return err;
        }
        path = dir + "/cpuacct.stat";
        if (Error err = ReadStatFile(path, buf, missing)) return err;
        if (!missing) {
          // A return in the callback leaves only the callback, so the first error is kept here and
          // returned after the walk.
          Error perr;
          ForEachKeyValue(buf, [&](std::string_view k, std::string_view v) {
            uint64_t ticks = 0;
            if (k != "user" && k != "system") return;
            if (Error e = ParseNumber(path, v, ticks)) {
              if (!perr) perr = e;
              return;
            }
            (k == "user" ? out.CpuUser : out.CpuKernel) = TicksToNanoseconds(ticks);
          });
          if (perr) return perr;
        }
      } else if (h.name == "memory") {
        std::string path = dir + "/memory.stat";
        if (Error err = ReadStatFile(path, buf, missing)) return err;
        if (missing) continue;
        Error perr;
        GroupMemoryV1& m = out.Memory;
        // Takes the total_ keys, in which the kernel includes the groups below; keys without that
        // prefix are ignored.
        ForEachKeyValue(buf, [&](std::string_view k, std::string_view v) {
          uint64_t* dst = k == "total_rss"             ? &m.TotalRSS
                          : k == "total_mapped_file"   ? &m.TotalMappedFile
                          : k == "total_inactive_anon" ? &m.TotalInactiveAnon
                          : k == "total_active_anon"   ? &m.TotalActiveAnon
                          : k == "total_inactive_file" ? &m.TotalInactiveFile
                          : k == "total_active_file"   ? &m.TotalActiveFile
                          : k == "total_cache"         ? &m.TotalCache
                                                       : nullptr;
          if (!dst) return;
          if (Error e = ParseNumber(path, v, *dst); e && !perr) perr = e;
        });
        if (perr) return perr;
      } else if (h.name == "blkio") {
        bool any = false;
        if (Error err = ReadBlkio(dir + "/blkio.io_service_bytes_recursive", buf, out.Bytes, any)) return err;
        // Turns to the throttle file when the recursive one is missing or has no entries. Nothing
        // was added to the sums in that case, so no byte is counted twice.
        if (!any) {
          if (Error err = ReadBlkio(dir + "/blkio.throttle.io_service_bytes", buf, out.Bytes, any)) return err;
        }
        // The flag is reset inside the call, so operations choose their file independently of
        // bytes.
        if (Error err = ReadBlkio(dir + "/blkio.io_serviced_recursive", buf, out.Serviced, any)) return err;
        if (!any) {
          if (Error err = ReadBlkio(dir + "/blkio.throttle.io_serviced", buf, out.Serviced, any)) return err;
        }
      }
    }
    return {};
  }

 private:
  // A directory below the group that vanishes during the listing (its unit
  // stopped) is skipped; the group's own directory missing is an error.
  Error listProcs(const std::string& name, const std::string& dir, bool recursive, std::vector<V1Process>& out,
                  bool top = true) const {
    // The recursion below overwrites this shared buffer, so the process ids are copied into out
    // before any subdirectory is visited.
    std::string& buf = *buf_;
    std::string procs = dir + "/cgroup.procs";
    if (Error err = ReadFileInto(procs, buf)) return err.IsNotFound() && !top ? Error() : err;
    size_t pos = 0;
    while (pos < buf.size()) {
      size_t nl = buf.find('\n', pos);
      // The last line may lack its newline; it then runs to the end of the buffer.
      std::string_view line(buf.data() + pos, (nl == std::string::npos ? buf.size() : nl) - pos);
      pos = nl == std::string::npos ? buf.size() : nl + 1;
      uint64_t pid = 0;
      // Lines that are not numbers are dropped. The directory goes along with the id, since the
      // group's key is made from it later.
      if (ParseUint(line, pid)) out.push_back({name, static_cast<int>(pid), dir});
    }
    if (!recursive) return {};
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno == ENOENT && !top ? Error() : Error::Errno("open " + dir, errno);
    // The names are gathered and the directory closed before descending, so depth does not add
    // open descriptors.
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // Some file systems do not report the entry type; a stat settles it then.
      if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && IsDir(dir + "/" + n))) subdirs.push_back(std::move(n));
    }
    ::closedir(d);
    // readdir promises no order; sorting makes the listing repeatable.
    std::sort(subdirs.begin(), subdirs.end());
    for (const auto& n : subdirs) {
      // Passing false for top is what lets a vanished subdirectory be skipped rather than fail the
      // whole listing.
      if (Error err = listProcs(name, dir + "/" + n, true, out, false)) return err;
    }
    return {};
  }

  std::vector<Hierarchy> in_;  // the kept hierarchies that hold the group
  std::string rel_;            // "/a.slice/b.service", "" for the root
  std::shared_ptr<std::string> buf_;
};

class cgroupV1LibImpl : public cgroupV1Lib {
 public:
  explicit cgroupV1LibImpl(std::vector<Hierarchy> h) : h_(std::move(h)), buf_(std::make_shared<std::string>()) {}

  Result<std::shared_ptr<cgroupV1Type>> Load(const std::string& path) override {
    // No hierarchy at all is a different error from a group that none of the hierarchies holds.
    if (h_.empty()) return ErrMountPointNotExist;
    // "Rampart.slice" and "/Rampart.slice/" both become "/Rampart.slice", and "/" becomes empty,
    // meaning the root. Watched names and the keys made by getSliceName can thus both be loaded.
    std::string rel = path;
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    if (!rel.empty() && rel.front() != '/') rel.insert(rel.begin(), '/');
    std::vector<Hierarchy> in;
    for (const auto& h : h_) {
      // The choice is made once per handle: a directory that appears later in another hierarchy is
      // not seen until the group is loaded again.
      if (IsDir(h.mount + rel)) in.push_back(h);
    }
    if (in.empty()) return ErrCgroupDeleted;
    return std::shared_ptr<cgroupV1Type>(std::make_shared<v1Handle>(std::move(in), std::move(rel), buf_));
  }

  std::string MountOf(const std::string& subsystem) const override {
    for (const auto& h : h_) {
      if (h.name == subsystem) return h.mount;
    }
    // An unmounted subsystem still gets a path, the conventional one below the cgroup mount point.
    return std::string(utils::kCgroupMount) + "/" + subsystem;
  }

 private:
  const std::vector<Hierarchy> h_;
  std::shared_ptr<std::string> buf_;
};

}  // namespace

std::shared_ptr<cgroupV1Lib> NewCgroupV1Lib(std::vector<Hierarchy> hierarchies) {
  return std::make_shared<cgroupV1LibImpl>(std::move(hierarchies));
}

std::shared_ptr<cgroupV1Lib> NewHostCgroupV1Lib() {
  // The mount table is read once per process, so later mounts go unnoticed. Each call still
  // returns a library with a read buffer of its own.
  static const std::vector<Hierarchy> host = [] {
    std::ifstream in("/proc/self/mounts");
    std::stringstream ss;
    ss << in.rdbuf();
    return KeptHierarchies(ss.str());
  }();
  return NewCgroupV1Lib(host);
}

v1Collector::v1Collector(CgroupContext& c, std::shared_ptr<cgroupV1Lib> lib) : c_(c), lib_(std::move(lib)) {}

Result<std::shared_ptr<cgroupV1Type>> v1Collector::openCgroupV1(const std::string& name) {
  // Uses monotonic seconds for the cache, so steps of the wall clock do not disturb it.
  return OpenCached<cgroupV1Type>(c_.cache, name, MonoSeconds(c_.clock().Monotonic()),
                                  [&] { return lib_->Load(name); });
}

std::string v1Collector::getSliceName(const std::string& subsystem, int /*pid*/, const std::string& path) const {
  // With memory mounted at "/sys/fs/cgroup/memory", the path "/sys/fs/cgroup/memory/Rampart.slice"
  // gives "/Rampart.slice/". Removing the mount gives a group the same key in each subsystem, so
  // its counts meet in one entry. A path outside the mount comes back unchanged.
  std::string prefix = lib_->MountOf(subsystem);
  if (path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
    return path.substr(prefix.size()) + "/";
  }
  return path;
}

Result<GroupsProcesses> v1Collector::listSubgroupsV1(const cgroupV1Type& g, const std::vector<std::string>& subsystems) {
  GroupsProcesses out;
  std::vector<std::string> loaded = g.Subsystems();
  for (const auto& name : subsystems) {
    // Asking for a subsystem that does not hold this group would fail the whole listing.
    if (std::find(loaded.begin(), loaded.end(), name) == loaded.end()) continue;
    procs_.clear();
    if (Error err = g.Processes(name, true, procs_)) return err;
    for (const auto& p : procs_) {
      std::string key = getSliceName(p.subsystem, p.pid, p.path);
      // Counts once per subsystem: a process found in both memory and blkio adds 2. A group
      // without processes of its own gets no entry and is therefore not sampled.
      if (!key.empty()) ++out[key];
    }
  }
  return out;
}

GroupsProcesses v1Collector::getSubGroupsV1() {
  GroupsProcesses groups;
  // A slice that is missing or cannot be listed hides none of the others.
  for (const auto& name : c_.mainGroups) {
    auto h = openCgroupV1(name);
    if (!h.ok()) {
      checkOpenCgroupErr(h.error(), name);
      continue;
    }
    auto procs = listSubgroupsV1(**h, DefaultSubsystems);
    if (!procs.ok()) {
      checkListSubgroupsErr(procs.error(), name);
      continue;
    }
    // Assigns rather than adds: if one watched slice lies inside another, both listings contain
    // the same groups, and a sum would double their counts.
    for (const auto& [k, n] : *procs) groups[k] = n;
  }
  return groups;
}

namespace {
// Expects the order of ops in ReadBlkio: read, write, sync, async, total.
void SetIo(IoStatsV1& io, const uint64_t (&v)[5]) {
  io.Read.Curr = v[0];
  io.Write.Curr = v[1];
  io.Sync.Curr = v[2];
  io.Async.Curr = v[3];
  io.Total.Curr = v[4];
}
void RateIo(IoStatsV1& c, const IoStatsV1& p, const TimeInterval& P, const TimeInterval& C) {
  // The two arrays must list the fields in the same order, as they are paired by index.
  Stats* cs[] = {&c.Read, &c.Write, &c.Sync, &c.Async, &c.Total};
  const Stats* ps[] = {&p.Read, &p.Write, &p.Sync, &p.Async, &p.Total};
  for (int i = 0; i < 5; ++i) *cs[i] = IoStatsTemplate.NewStats(ps[i]->Curr, P, cs[i]->Curr, C);
}
}  // namespace

void v1Collector::collectGroupStatsV1(const GroupsProcesses& groups) {
  const bool havePrev = passed_;  // rates from the second pass on
  passed_ = true;
  // The last sample becomes the previous one without a copy; what was two passes old is cleared
  // and filled anew.
  std::swap(prev_, curr_);
  curr_.Stats.clear();
  // Before and After bracket the reads, since the exact moment of each is unknown. With passes at
  // 100..101 s and 110..112 s, between 9 and 12 s lie between two readings of a counter.
  curr_.Interval.Before = c_.clock().Monotonic();
  V1Stat st;
  for (const auto& [key, count] : groups) {
    auto h = openCgroupV1(key);
    // A group may vanish between the listing and this point; it is left out of this pass and the
    // others go on.
    if (!h.ok()) {
      checkOpenCgroupErr(h.error(), key);
      continue;
    }
    if (Error err = (*h)->Stat(st)) {
      if (!err.Is(ErrUnknownValue)) logger::S().Errorf("failed to get cgroup stats for {}: {}", key, err);
      continue;
    }
    GroupStatsV1 g;
    g.PIDs = count;
    g.Memory = st.Memory;
    g.CPU.Total.Curr = st.CpuTotal;
    g.CPU.Kernel.Curr = st.CpuKernel;
    g.CPU.User.Curr = st.CpuUser;
    SetIo(g.IO.IoServiceBytesRecursive, st.Bytes);
    SetIo(g.IO.IoServicedRecursive, st.Serviced);
    curr_.Stats.emplace(key, g);
  }
  curr_.Interval.After = c_.clock().Monotonic();
  // The first pass has nothing to compare with and keeps bare counters.
  if (!havePrev) return;
  const TimeInterval& P = prev_.Interval;
  const TimeInterval& C = curr_.Interval;
  for (auto& [key, g] : curr_.Stats) {
    auto it = prev_.Stats.find(key);
    // A group that is new, or that could not be read last time, gets no rates in this pass.
    // Counting from zero would show its whole past use as one burst.
    if (it == prev_.Stats.end()) continue;
    const GroupStatsV1& p = it->second;
    // The result replaces the whole entry, and the next pass takes Curr from it as its starting
    // point.
    g.CPU.Total = CPUStatsTemplate.NewStats(p.CPU.Total.Curr, P, g.CPU.Total.Curr, C);
    g.CPU.Kernel = CPUStatsTemplate.NewStats(p.CPU.Kernel.Curr, P, g.CPU.Kernel.Curr, C);
    g.CPU.User = CPUStatsTemplate.NewStats(p.CPU.User.Curr, P, g.CPU.User.Curr, C);
    RateIo(g.IO.IoServiceBytesRecursive, p.IO.IoServiceBytesRecursive, P, C);
    RateIo(g.IO.IoServicedRecursive, p.IO.IoServicedRecursive, P, C);
  }
}

void v1Collector::collect() {
  // The listing has to come first, as its keys decide which groups are read. The sample is handed
  // on after each pass, including the first one without rates.
  GroupsProcesses groups = getSubGroupsV1();
  collectGroupStatsV1(groups);
  c_.saving->appendGroupMeasurementV1(curr_);
}

}  // namespace evr::cgroups_collector
