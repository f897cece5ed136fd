/*
 * Samples CPU, memory and IO figures of the watched slices and the directories below them in the
 * unified hierarchy. A pass starts in collect(), which gathers a map from group key to handle,
 * reads every handle through ReadV2Stat, derives CPU rates against the previous pass and hands the
 * result to the saving side. All handles of one library share its scratch buffer, so they must not
 * be read at the same time. The collector keeps the last two measurements, and their order
 * matters: the current one becomes the previous one before new values are read.
 */
#include "cgroups_collector/cgroupv2.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "cgroups_collector/cgroupfs.h"
#include "cgroups_collector/cgroups_collector.h"
#include "logger/logger.h"

namespace evr::cgroups_collector {

namespace {

// Reads path; a missing file sets missing and is no error.
Error ReadOptional(const std::string& path, std::string& buf, bool& missing) {
  // Only "not found" is turned into success; a permission or IO error is still returned. When
  // missing is set, buf holds nothing to parse.
  Error err = ReadFileInto(path, buf);
  missing = err && err.IsNotFound();
  return missing ? Error() : err;
}

Error ParseError(const std::string& path, std::string_view key) {
  return Error::New("failed to parse " + path + ": bad value for " + std::string(key));
}

// Any failure, whether an absent file or text that is not a number, gives 0, so a zero does not
// prove that the kernel reported zero. The call overwrites buf.
uint64_t SingleValue(const std::string& path, std::string& buf) {
  uint64_t v = 0;
  if (ReadFileInto(path, buf)) return 0;
  return ParseUint(buf, v) ? v : 0;
}

}  // namespace

// out is reset first, so a caller can reuse one V2Stat for many groups without carrying values
// over. After an error it may be partly filled and should not be used.
Error ReadV2Stat(const std::string& dir, V2Stat& out, std::string& buf) {
  out = V2Stat{};
  bool missing = false;
  std::string path = dir + "/cpu.stat";
  if (Error err = ReadOptional(path, buf, missing)) return err;
  if (!missing) {
    Error perr;
    // Every value has to parse, including those of keys that are not kept. The return leaves only
    // the callback for this line, so the first error is remembered and checked after the walk.
    ForEachKeyValue(buf, [&](std::string_view k, std::string_view v) {
      uint64_t* dst = k == "usage_usec" ? &out.UsageUsec : k == "user_usec" ? &out.UserUsec
                      : k == "system_usec" ? &out.SystemUsec : nullptr;
      uint64_t n = 0;
      if (!ParseUint(v, n)) {
        if (!perr) perr = ParseError(path, k);
        return;
      }
      if (dst) *dst = n;
    });
    if (perr) return perr;
  }

  path = dir + "/memory.stat";
  if (Error err = ReadOptional(path, buf, missing)) return err;
  if (!missing) {
    Error perr;
    GroupMemoryV2& m = out.Memory;
    ForEachKeyValue(buf, [&](std::string_view k, std::string_view v) {
      uint64_t n = 0;
      if (!ParseUint(v, n)) {
        if (!perr) perr = ParseError(path, k);
        return;
      }
      if (k == "kernel_stack") m.KernelStack = n;
      else if (k == "file_mapped") m.FileMapped = n;
      else if (k == "inactive_anon") m.InactiveAnon = n;
      else if (k == "active_anon") m.ActiveAnon = n;
      else if (k == "inactive_file") m.InactiveFile = n;
      else if (k == "active_file") m.ActiveFile = n;
    });
    if (perr) return perr;
    // These reads reuse buf, which is possible only because the views into the memory.stat text
    // are no longer needed. They run only if memory.stat exists; otherwise all memory figures stay
    // zero.
    m.Usage = SingleValue(dir + "/memory.current", buf);
    m.MaxUsage = SingleValue(dir + "/memory.peak", buf);
    m.SwapUsage = SingleValue(dir + "/memory.swap.current", buf);
    m.SwapMaxUsage = SingleValue(dir + "/memory.swap.peak", buf);
  }

  path = dir + "/memory.events";
  if (Error err = ReadOptional(path, buf, missing)) return err;
  if (!missing) {
    Error perr;
    // Nothing from this file is stored, but a malformed value still fails the read.
    ForEachKeyValue(buf, [&](std::string_view k, std::string_view v) {
      uint64_t n = 0;
      if (!ParseUint(v, n) && !perr) perr = ParseError(path, k);
    });
    if (perr) return perr;
  }

  path = dir + "/io.stat";
  // Unlike the files above, any failure to read this one counts as success, and the CPU and memory
  // figures already in out are kept.
  if (ReadFileInto(path, buf)) return {};  // no devices
  // "major:minor rbytes=N wbytes=N rios=N wios=N ..." per device.
  ForEachKeyValue(buf, [&](std::string_view dev, std::string_view stats) {
    size_t colon = dev.find(':');
    uint64_t major = 0, minor = 0;
    // A line that does not start with two numbers joined by a colon is skipped and does not fail
    // the read.
    if (colon == std::string_view::npos || !ParseUint(dev.substr(0, colon), major) ||
        !ParseUint(dev.substr(colon + 1), minor)) {
      return;
    }
    out.IoMajor += major;
    out.IoMinor += minor;
    if (stats.empty()) return;
    // For "rbytes=10 wbytes=5", 18 characters long, the tokens start at 0 and 10, and start then
    // becomes 19 and ends the loop. start moves on before any continue, so a token without "=" or
    // with a bad number cannot stall it.
    for (size_t start = 0; start <= stats.size();) {
      size_t end = stats.find(' ', start);
      if (end == std::string_view::npos) end = stats.size();
      std::string_view kv = stats.substr(start, end - start);
      start = end + 1;
      size_t eq = kv.find('=');
      uint64_t n = 0;
      if (eq == std::string_view::npos || !ParseUint(kv.substr(eq + 1), n)) continue;
      std::string_view k = kv.substr(0, eq);
      if (k == "rbytes") out.IoRbytes += n;
      else if (k == "wbytes") out.IoWbytes += n;
      else if (k == "rios") out.IoRios += n;
      else if (k == "wios") out.IoWios += n;
    }
  });
  return {};
}

namespace {

// Sharing ownership of the buffer lets a handle outlive the library that made it, for instance in
// a cache. Each Stat overwrites that buffer.
class v2Handle : public cgroupV2Type {
 public:
  v2Handle(std::string path, std::shared_ptr<std::string> buf) : path_(std::move(path)), buf_(std::move(buf)) {}
  const std::string& Path() const override { return path_; }
  Error Stat(V2Stat& out) override { return ReadV2Stat(path_, out, *buf_); }

 private:
  std::string path_;
  std::shared_ptr<std::string> buf_;  // the library's scratch buffer
};

class cgroupV2LibImpl : public cgroupV2Lib {
 public:
  explicit cgroupV2LibImpl(std::string root) : root_(std::move(root)), buf_(std::make_shared<std::string>()) {}

  // A slice of "/" or an empty one adds nothing, leaving the root followed by the group's path.
  // The directory is not looked up here, so success does not mean that the group exists.
  Result<std::shared_ptr<cgroupV2Type>> LoadSystemd(const std::string& slice, const std::string& group) override {
    std::string path = root_;
    if (slice != "/" && !slice.empty()) path += "/" + SlicePath(slice);
    path += "/" + SlicePath(group);
    return std::shared_ptr<cgroupV2Type>(std::make_shared<v2Handle>(std::move(path), buf_));
  }

  Error ListSubgroups(const std::string& name, std::map<std::string, std::shared_ptr<cgroupV2Type>>& out) override {
    return walk(root_ + "/" + name, out);
  }

 private:
  // Lexical pre-order walk below dir (dir itself excluded); symbolic links are
  // not followed. Each group is read from the directory the walk found it in.
  // A directory that vanishes under the walk (its unit stopped) is left out;
  // only a missing starting directory is an error.
  Error walk(const std::string& dir, std::map<std::string, std::shared_ptr<cgroupV2Type>>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Error::Errno("open " + dir, errno);
    // All entries are read and the directory closed before descending, so the walk holds one open
    // directory at a time however deep the tree is.
    std::vector<std::pair<std::string, bool>> entries;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      // Some filesystems do not report the entry type. lstat is used so that a symbolic link to a
      // directory does not count as one.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDir = ::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::move(n), isDir);
    }
    // readdir returns null both at the end and on failure, and errno tells them apart. It is saved
    // before closedir can change it.
    int rerr = errno;
    ::closedir(d);
    if (rerr) return Error::Errno("readdir " + dir, rerr);
    std::sort(entries.begin(), entries.end());
    for (const auto& [n, isDir] : entries) {
      if (!isDir) continue;
      std::string path = dir + "/" + n;
      // With the root "/sys/fs/cgroup", the directory "/sys/fs/cgroup/a.slice/b.service" gets the
      // key "/a.slice/b.service/".
      std::string key = path;
      if (key.size() >= root_.size() && key.compare(0, root_.size(), root_) == 0) key.erase(0, root_.size());
      key += "/";
      out[key] = std::make_shared<v2Handle>(path, buf_);
      // Deeper levels absorb their own vanished directories, so "not found" here means path
      // itself, before any child was added, and erasing the one key is enough. Any other error
      // ends the walk, with the entries found so far left in out.
      if (Error err = walk(path, out)) {
        if (!err.IsNotFound()) return err;
        out.erase(key);  // vanished since its parent was read
      }
    }
    return {};
  }

  const std::string root_;
  std::shared_ptr<std::string> buf_;
};

}  // namespace

// Trailing slashes are dropped, so "/x//" becomes "/x"; the size check keeps a lone "/" from
// becoming empty.
std::shared_ptr<cgroupV2Lib> NewCgroupV2Lib(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return std::make_shared<cgroupV2LibImpl>(std::move(root));
}

v2Collector::v2Collector(CgroupContext& c, std::shared_ptr<cgroupV2Lib> lib) : c_(c), lib_(std::move(lib)) {}

// The handle is cached under the group's name, with its age measured on the monotonic clock, so a
// step of the wall clock does not affect it.
Result<std::shared_ptr<cgroupV2Type>> v2Collector::openCgroupV2(const std::string& name) {
  return OpenCached<cgroupV2Type>(c_.cache, name, MonoSeconds(c_.clock().Monotonic()),
                                  [&] { return lib_->LoadSystemd("/", name); });
}

// A watched slice is keyed by its bare name, such as "a.slice", and the directories below it by
// "/a.slice/b.service/", so the two kinds do not collide. A failed open does not prevent the
// listing.
std::map<std::string, std::shared_ptr<cgroupV2Type>> v2Collector::getSubGroupsV2() {
  std::map<std::string, std::shared_ptr<cgroupV2Type>> groups;
  std::map<std::string, std::shared_ptr<cgroupV2Type>> sub;
  for (const auto& name : c_.mainGroups) {
    auto h = openCgroupV2(name);
    if (!h.ok()) {
      checkOpenCgroupErr(h.error(), name);
    } else {
      groups[name] = *h;
    }
    // The handles in sub were moved out in the last round. Without the clear, the leftover null
    // pointers would overwrite good entries in groups.
    sub.clear();
    // A slice that is missing or cannot be listed hides none of the others;
    // what was found below it before an error is kept.
    if (Error err = lib_->ListSubgroups(name, sub)) checkListSubgroupsErr(err, name);
    for (auto& [k, v] : sub) groups[k] = std::move(v);
  }
  return groups;
}

void v2Collector::collectGroupStatsV2(const std::map<std::string, std::shared_ptr<cgroupV2Type>>& groups) {
  const bool havePrev = passed_;  // rates from the second pass on
  passed_ = true;
  std::swap(prev_, curr_);
  curr_.Stats.clear();
  // The two monotonic readings enclose all the reads of a pass, which bounds the time between two
  // samples of a counter. Passes at 100 to 101 s and 110 to 112 s put any two samples between 9
  // and 12 s apart.
  curr_.Interval.Before = c_.clock().Monotonic();
  V2Stat st;
  for (const auto& [key, h] : groups) {
    // A group that fails is left out of this measurement, so it has no rate in the next pass
    // either.
    if (Error err = h->Stat(st)) {
      if (!ignorableErr(err)) logger::S().Errorf("failed to get cgroup stats for {}: {}", key, err);
      continue;
    }
    GroupStatsV2 g;
    g.CPU.Total.Curr = st.UsageUsec;
    g.CPU.Kernel.Curr = st.SystemUsec;
    g.CPU.User.Curr = st.UserUsec;
    g.Memory = st.Memory;
    g.IO.Major.Curr = st.IoMajor;
    g.IO.Minor.Curr = st.IoMinor;
    g.IO.Rbytes.Curr = st.IoRbytes;
    g.IO.Wbytes.Curr = st.IoWbytes;
    g.IO.Rios.Curr = st.IoRios;
    g.IO.Wios.Curr = st.IoWios;
    curr_.Stats.emplace(key, g);
  }
  curr_.Interval.After = c_.clock().Monotonic();
  if (!havePrev) return;
  for (auto& [key, g] : curr_.Stats) {
    auto it = prev_.Stats.find(key);
    // A group seen for the first time, or absent from the last pass, keeps its current values
    // without rates.
    if (it == prev_.Stats.end()) continue;
    const GroupStatsV2& p = it->second;
    const TimeInterval& P = prev_.Interval;
    const TimeInterval& C = curr_.Interval;
    g.CPU.Total = CPUStatsTemplate.NewStats(p.CPU.Total.Curr, P, g.CPU.Total.Curr, C);
    g.CPU.Kernel = CPUStatsTemplate.NewStats(p.CPU.Kernel.Curr, P, g.CPU.Kernel.Curr, C);
    g.CPU.User = CPUStatsTemplate.NewStats(p.CPU.User.Curr, P, g.CPU.User.Curr, C);
  }
}

// Saving comes last because curr_ holds the new values and rates only once the statistics step has
// finished.
void v2Collector::collect() {
  auto groups = getSubGroupsV2();
  collectGroupStatsV2(groups);
  c_.saving->appendGroupMeasurementV2(curr_);
}

}  // namespace evr::cgroups_collector
