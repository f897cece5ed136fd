/*
 * Wraps POSIX file calls so that failures come back as Error values naming the operation and the
 * path, and reads and writes interrupted by a signal are repeated. OpenFile hands its descriptor
 * to a File that the caller owns, and OsFs gives out one file system object shared by its callers.
 * CleanPath works on the text of a path alone and prepares it for MkdirAll, while ReadFull loops
 * over a File's short reads.
 */
#include "fgw/fs.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace evr::fgw {

namespace {

class OsFile : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // An error from this close is lost, so a caller that must know whether closing succeeded calls
  // Close itself first.
  ~OsFile() override { (void)Close(); }

  // May return less than n, since only an interrupted call is repeated; the caller has to write
  // the rest.
  Result<size_t> Write(const void* data, size_t n) override {
    if (fd_ < 0) return Error::Errno("write " + name_, EBADF);
    for (;;) {
      ssize_t w = ::write(fd_, data, n);
      if (w >= 0) return static_cast<size_t>(w);
      if (errno != EINTR) return Error::Errno("write " + name_, errno);
    }
  }
  Result<size_t> WriteGather(const void* a, size_t na, const void* b, size_t nb) override {
    if (fd_ < 0) return Error::Errno("write " + name_, EBADF);
    // Both pieces go out in one system call, and a short count can end inside either of them. The
    // casts are needed because iovec has no const pointer, though writev only reads the buffers.
    iovec iov[2] = {{const_cast<void*>(a), na}, {const_cast<void*>(b), nb}};
    for (;;) {
      ssize_t w = ::writev(fd_, iov, 2);
      if (w >= 0) return static_cast<size_t>(w);
      if (errno != EINTR) return Error::Errno("write " + name_, errno);
    }
  }
  Result<size_t> Read(void* data, size_t n) override {
    if (fd_ < 0) return Error::Errno("read " + name_, EBADF);
    for (;;) {
      ssize_t r = ::read(fd_, data, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Error::Errno("read " + name_, errno);
    }
  }
  Error Sync() override {
    if (::fsync(fd_) != 0) return Error::Errno("sync " + name_, errno);
    return {};
  }
  Error Truncate(int64_t size) override {
    if (fd_ < 0) return Error::Errno("truncate " + name_, EBADF);
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Error::Errno("truncate " + name_, errno);
    return {};
  }
  Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the call and whatever its outcome, so a second Close or the destructor can't
    // close a descriptor number the system has since given to another file.
    fd_ = -1;
    if (::close(fd) != 0) return Error::Errno("close " + name_, errno);
    return {};
  }
  const std::string& Name() const override { return name_; }

 private:
  int fd_;
  std::string name_;
};

class OsFileSystem : public FileSystem {
 public:
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t mode) override {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return Error::Errno("open " + path, errno);
    return std::unique_ptr<File>(new OsFile(fd, path));
  }
  Result<std::unique_ptr<File>> Open(const std::string& path) override { return OpenFile(path, O_RDONLY, 0); }
  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::Errno("rename " + from + " " + to, errno);
    return {};
  }
  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    // Linux reports EISDIR when unlink meets a directory. If rmdir then fails, for example on a
    // directory that isn't empty, its errno is the one returned below.
    if (errno == EISDIR && ::rmdir(path.c_str()) == 0) return {};
    return Error::Errno("remove " + path, errno);
  }
  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Error::Errno("stat " + path, errno);
    return FileInfo{S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size)};
  }
  Error MkdirAll(const std::string& path, mode_t mode) override {
    std::string clean = CleanPath(path);
    struct stat st;
    if (::stat(clean.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return Error::Errno("mkdir " + clean, ENOTDIR);
    }
    // Creates each prefix in turn: "/a/b" gives "/a" at pos 2 and "/a/b" at pos 4. Starting at 1
    // skips the root slash. EEXIST is accepted because parents may exist already or be created by
    // another process meanwhile.
    for (size_t pos = 1; pos <= clean.size(); ++pos) {
      if (pos != clean.size() && clean[pos] != '/') continue;
      std::string part = clean.substr(0, pos);
      if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return Error::Errno("mkdir " + part, errno);
    }
    // EEXIST is also what mkdir gives for a plain file, so the end result is checked once more.
    if (::stat(clean.c_str(), &st) != 0) return Error::Errno("mkdir " + clean, errno);
    if (!S_ISDIR(st.st_mode)) return Error::Errno("mkdir " + clean, ENOTDIR);
    return {};
  }
};

}  // namespace

FileSystem& OsFs() {
  static OsFileSystem fs;
  return fs;
}

// A count below n means the file ended early, which is not an error here; the caller compares the
// two.
Result<size_t> ReadFull(File& f, void* data, size_t n) {
  size_t got = 0;
  auto* p = static_cast<char*>(data);
  while (got < n) {
    auto r = f.Read(p + got, n - got);
    if (!r.ok()) return r.error();
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it, as "a/b/../c" becomes "a/c". With nothing to remove it
      // is kept in a relative path ("../x") and dropped in a rooted one, where "/.." is "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace evr::fgw
