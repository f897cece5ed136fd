/*
 * Implements the file system interface on POSIX calls, plus helpers for whole reads and lexical
 * path cleaning. OsFs() hands out one shared object, and its OpenFile returns a File that owns a
 * descriptor until Close or destruction. Failed system calls come back as Error values built from
 * errno with the operation and path as context, and interrupted reads and writes are tried again.
 * ReadFull loops over any File, while ReadFileInto works on a descriptor directly, outside the
 * interface.
 */
#include "core/fs.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <vector>

namespace evr {

namespace {

// Owns fd_, where -1 means closed. A closed object answers EBADF itself instead of passing on a
// number the kernel may have reused; Sync gets the same error from fsync(-1).
class OsFile : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // A destructor cannot return the error, so a caller that must know about a failed close calls
  // Close first.
  ~OsFile() override { (void)Close(); }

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
    // Cleared before the call so that a failed close is not repeated: by then the number may
    // belong to another file.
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
    // O_CLOEXEC joins the caller's flags so that a program started with exec does not inherit the
    // descriptor.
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
    // Linux unlink answers EISDIR for a directory, so rmdir is tried next; if that fails too, say
    // on a directory with entries, its errno is the one reported.
    if (errno == EISDIR && ::rmdir(path.c_str()) == 0) return {};
    return Error::Errno("remove " + path, errno);
  }
  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Error::Errno("stat " + path, errno);
    return FileInfo{S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size)};
  }
  Error MkdirAll(const std::string& path, mode_t mode) override {
    if (path.empty()) return {};  // the current directory
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return Error::Errno("mkdir " + path, ENOTDIR);
    }
    // The parent first: the path without its trailing slashes and last element.
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    while (end > 0 && path[end - 1] != '/') --end;
    while (end > 1 && path[end - 1] == '/') --end;
    if (end > 1) {
      // The parent's error is returned as it stands, so with a plain file in the middle of the
      // path the message names that file, not the child.
      if (Error err = MkdirAll(path.substr(0, end), mode)) return err;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
      // Saved because the lstat below can overwrite errno.
      const int e = errno;
      // Made meanwhile by another process.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return Error::Errno("mkdir " + path, e);
    }
    return {};
  }
};

}  // namespace

FileSystem& OsFs() {
  static OsFileSystem fs;
  return fs;
}

Result<size_t> ReadFull(File& f, void* data, size_t n) {
  size_t got = 0;
  auto* p = static_cast<char*>(data);
  while (got < n) {
    auto r = f.Read(p + got, n - got);
    // Bytes from earlier rounds stay in data, but the caller does not learn how many there were.
    if (!r.ok()) return r.error();
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

// Works on the text alone, so ".." after a symbolic link may lead elsewhere than the kernel would
// go. For "/a/./b/../c" the list grows to a, b, loses b at "..", gains c, and gives "/a/c".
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
      // A ".." cancels a named element but not another "..", so "../../x" stays whole; above the
      // root it is dropped, and "/../x" becomes "/x".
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
  // Reached by relative paths that cancel out, such as "a/..".
  if (out.empty()) out = ".";
  return out;
}

Error ReadFileInto(const std::string& path, std::string& buf) {
  buf.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Errno("open " + path, errno);
  if (buf.capacity() < 4096) buf.reserve(4096);
  for (;;) {
    size_t old = buf.size();
    // Keeps at least 1024 bytes free, so read is never asked for zero bytes, whose result of 0
    // would look like the end of the file.
    if (buf.capacity() - old < 1024) buf.reserve(buf.capacity() * 2);
    buf.resize(buf.capacity());
    ssize_t n = ::read(fd, buf.data() + old, buf.size() - old);
    if (n < 0) {
      int e = errno;
      // Cuts off the unread tail, so a retry or an error leaves just the bytes read so far.
      buf.resize(old);
      if (e == EINTR) continue;
      ::close(fd);
      return Error::Errno("read " + path, e);
    }
    buf.resize(old + static_cast<size_t>(n));
    // Only a read of 0 ends the loop; a short read does not, as more may follow.
    if (n == 0) break;
  }
  ::close(fd);
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::string out;
  if (Error err = ReadFileInto(path, out)) return err;
  return out;
}

}  // namespace evr
