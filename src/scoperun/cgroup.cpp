#include "scoperun/cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/fs.h"

namespace evr::scoperun {

const Error ErrInvalidGroupPath = Error::Fixed("invalid group path");

namespace {

namespace fs = std::filesystem;

// A failure of a file operation on a path (the group is probably missing).
struct PathError {
  std::string path;
};

Error PathErr(std::string_view op, const std::string& path, int errnum) {
  return Error::WithDetail(fmt::format("{} {}: {}", op, path, std::strerror(errnum)), PathError{path},
                           errnum == ENOENT ? ErrorKind::kNotFound : ErrorKind::kNone);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string Join(const std::string& root, std::string_view rel) {
  return (fs::path(root) / fs::path(rel).relative_path()).lexically_normal().string();
}

// Writes pid in decimal to dir/cgroup.procs.
Error AddProc(const std::string& dir, pid_t pid) {
  const std::string file = dir + "/cgroup.procs";
  int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", file, errno);
  const std::string text = std::to_string(pid);
  ssize_t n = write(fd, text.data(), text.size());
  int e = errno;
  close(fd);
  if (n < 0) return PathErr("write", file, e);
  if (static_cast<size_t>(n) != text.size()) return PathErr("write", file, EIO);
  return Error();
}

void Notice(int fd, const std::string& path) {
  std::string s = fmt::format("cgroup {} not found, creating new", path);
  (void)!write(fd, s.data(), s.size());
}

// The last element of a group path ("a/b/c.slice" -> "c.slice").
std::string LastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A group path names directories below each hierarchy's root: one leading
// "/" is allowed; a "..", a "." or an empty element is not (they could lead
// out of the hierarchy or name its root, "." and "/." do, and a path that
// needs them is never the plain name of a group).
Error CheckGroupPath(const std::string& path) {
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  bool bad = rest.empty();
  while (!bad) {
    size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") bad = true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!bad) return Error();
  return Error::WithCause(
      fmt::format("invalid group path \"{}\": it must not be empty or hold \".\", \"..\" or empty elements", path),
      ErrInvalidGroupPath);
}

// The path without its last element ("a/b/c.scope" -> "a/b", "c.scope" -> "");
// paths are checked first, so none ends in a slash.
std::string_view ParentPath(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

Error PlaceV2(const CgroupHost& host, const std::string& path, pid_t pid) {
  Error err = AddProc(Join(host.v2_root, V2GroupDir(path)), pid);
  if (!err) return Error();
  // Only a group that is not there is created; one that is there but refuses
  // the process is an error of its own.
  if (err.As<PathError>() == nullptr || !err.IsNotFound() || host.units == nullptr) {
    return Error::WithCause(fmt::format("failed to add to cgroup: {}", err), err);
  }
  Notice(host.notice_fd, path);
  const std::string unit = LastElement(path);
  if (unit.empty()) {
    Error cause = Error::New("empty unit name");
    return Error::WithCause(fmt::format("failed to create cgroup {}: {}", path, cause), cause);
  }
  // A slice's place follows from its name. Anything else goes below the
  // slice the path names it in ("Rampart.slice/job.scope"), or below
  // system.slice when the path names none; a scope takes the process with it.
  std::string dir = V2GroupDir(unit);
  std::string parent = "system.slice";
  if (!EndsWith(unit, ".slice")) {
    const std::string above = LastElement(ParentPath(path));
    if (EndsWith(above, ".slice")) parent = above;
    dir = V2GroupDir(parent) + "/" + unit;
  }
  if (Error e = host.units->StartTransientUnit(unit, TransientUnitProperties(unit, parent, pid), host.unit_wait)) {
    return Error::WithCause(fmt::format("failed to create cgroup {}: {}", path, e), e);
  }
  if (Error e = AddProc(Join(host.v2_root, dir), pid)) {
    return Error::WithCause(fmt::format("failed to add to cgroup: {}", e), e);
  }
  return Error();
}

// The file's text without trailing blanks; empty when it cannot be read.
std::string ReadTrimmed(const std::string& file) {
  Result<std::string> r = ReadWholeFile(file);
  std::string s = r.ok() ? std::move(*r) : std::string();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Error WriteFile(const std::string& file, const std::string& text) {
  int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", file, errno);
  ssize_t n = write(fd, text.data(), text.size());
  int e = errno;
  close(fd);
  if (n < 0) return PathErr("write", file, e);
  return Error();
}

// Creates dir and its missing parents below root. A new cpuset group starts
// with no CPUs and memory nodes, which refuses every task; it gets its
// parent's, as the hierarchy would with clone_children.
Error CreateV1Group(const std::string& root, const std::string& path) {
  fs::path rel = fs::path(path).relative_path().lexically_normal();
  fs::path cur = root;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    fs::path parent = cur;
    cur /= part;
    if (mkdir(cur.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return PathErr("mkdir", cur.string(), errno);
    }
    for (const char* knob : {"cpuset.cpus", "cpuset.mems"}) {
      const std::string mine = (cur / knob).string();
      if (access(mine.c_str(), F_OK) != 0 || !ReadTrimmed(mine).empty()) continue;
      if (Error e = WriteFile(mine, ReadTrimmed((parent / knob).string()))) return e;
    }
  }
  return Error();
}

Error PlaceV1(const CgroupHost& host, const std::string& path, pid_t pid) {
  std::vector<std::string> holding;
  for (const auto& h : host.v1_hierarchies) {
    struct stat st {};
    if (stat(Join(h, path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) holding.push_back(h);
  }
  if (holding.empty()) {
    Notice(host.notice_fd, path);
    if (host.v1_hierarchies.empty()) {
      Error cause = Error::New("no cgroup v1 hierarchy is mounted");
      return Error::WithCause(fmt::format("failed to create cgroup {}: {}", path, cause), cause);
    }
    for (const auto& h : host.v1_hierarchies) {
      if (Error e = CreateV1Group(h, path)) {
        return Error::WithCause(fmt::format("failed to create cgroup {}: {}", path, e), e);
      }
    }
    holding = host.v1_hierarchies;
  }
  for (const auto& h : holding) {
    if (Error e = AddProc(Join(h, path), pid)) {
      return Error::WithCause(fmt::format("failed to add to cgroup: {}", e), e);
    }
  }
  return Error();
}

// Mount points in mountinfo write blanks and the like as \ooo octal escapes.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i >= 4 && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<UnitProperty> TransientUnitProperties(const std::string& unit_name, const std::string& parent,
                                                  pid_t pid) {
  std::vector<UnitProperty> p = {
      {"Description", std::string("cgroup ") + unit_name},
      {"DefaultDependencies", false},
      {"MemoryAccounting", true},
      {"CPUAccounting", true},
      {"IOAccounting", true},
      // A unit that ended failed is dropped by the manager like one that
      // ended well; otherwise it would stay loaded, and the next start of
      // its name would find it "already exists" with its group gone.
      {"CollectMode", std::string("inactive-or-failed")},
  };
  const bool is_slice = unit_name.size() >= 6 && unit_name.compare(unit_name.size() - 6, 6, ".slice") == 0;
  if (is_slice) {
    p.push_back({"Wants", std::vector<std::string>{"system.slice"}});
  } else {
    p.push_back({"Slice", parent});
    if (EndsWith(unit_name, ".scope") && pid > 0) p.push_back({"PIDs", std::vector<uint32_t>{uint32_t(pid)}});
  }
  return p;
}

std::string V2GroupDir(std::string_view path) {
  if (!EndsWith(path, ".slice") || path.find('-') == std::string_view::npos) return std::string(path);
  std::string out, prefix;
  size_t start = 0;
  for (;;) {
    size_t dash = path.find('-', start);
    std::string_view part = path.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (!prefix.empty()) prefix += '-';
    prefix += part;
    if (!out.empty()) out += '/';
    out += prefix;
    if (!EndsWith(prefix, ".slice")) out += ".slice";
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}

std::vector<std::string> V1Hierarchies(std::string_view mountinfo) {
  std::vector<std::string> out;
  std::set<std::string> seen;  // super options identify a hierarchy
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(w);
    size_t sep = 0;
    while (sep < fields.size() && fields[sep] != "-") ++sep;
    if (sep < 6 || sep + 3 >= fields.size() || fields[sep + 1] != "cgroup") continue;
    if (!seen.insert(fields[sep + 3]).second) continue;
    out.push_back(Unescape(fields[4]));
  }
  return out;
}

Error PlaceInControlGroup(const CgroupHost& host, const std::string& path, pid_t pid) {
  if (Error err = CheckGroupPath(path)) return err;
  if (host.mode == utils::CgroupMode::kUnified) return PlaceV2(host, path, pid);
  return PlaceV1(host, path, pid);
}

Error useControlGroup(const std::string& path, UnitStarter& units) {
  CgroupHost host;
  host.mode = utils::GetCgroupsVersion();
  host.v2_root = utils::kCgroupMount;
  if (host.mode != utils::CgroupMode::kUnified) {
    Result<std::string> text = ReadWholeFile("/proc/self/mountinfo");
    if (text.ok()) host.v1_hierarchies = V1Hierarchies(*text);
  }
  host.units = &units;
  return PlaceInControlGroup(host, path, getpid());
}

}  // namespace evr::scoperun
