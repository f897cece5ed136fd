// The file system as an interface, so tests can put a failing or recording
// layer in front of the real one (the gateway's queue files), and the plain
// helpers every package uses on the real one: whole-file reads and directory
// creation. OsFs() is the real file system and is safe from any thread; a
// File belongs to one thread.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace evr {

class File {
 public:
  virtual ~File() = default;
  // One write call; returns the bytes written (may be short).
  virtual Result<size_t> Write(const void* data, size_t n) = 0;
  // Writes a then b with one write call (the default joins them in a
  // temporary buffer first); returns the bytes written.
  virtual Result<size_t> WriteGather(const void* a, size_t na, const void* b, size_t nb) {
    std::string joined(static_cast<const char*>(a), na);
    joined.append(static_cast<const char*>(b), nb);
    return Write(joined.data(), joined.size());
  }
  // One read call; 0 at the end of the file.
  virtual Result<size_t> Read(void* data, size_t n) = 0;
  virtual Error Sync() = 0;
  // Cuts the file to size bytes (ftruncate); not every file supports it.
  virtual Error Truncate(int64_t size) {
    (void)size;
    return Error::New("truncate " + Name() + ": not supported");
  }
  // Closing twice is harmless; the second call does nothing.
  virtual Error Close() = 0;
  // The path the file was opened with.
  virtual const std::string& Name() const = 0;
};

struct FileInfo {
  bool is_dir = false;
  int64_t size = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // open(2) with flags and mode.
  virtual Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t mode) = 0;
  // Read-only open.
  virtual Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  virtual Error Remove(const std::string& path) = 0;
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Creates path and any missing parents, each new one with mode (before the
  // umask). An existing directory is no error; a path or parent that is not
  // a directory fails as "mkdir <that path>: Not a directory".
  virtual Error MkdirAll(const std::string& path, mode_t mode) = 0;
};

FileSystem& OsFs();

// Reads until n bytes or the end of the file. Returns the bytes read; a short
// count without an error means the file ended.
Result<size_t> ReadFull(File& f, void* data, size_t n);

// Lexically cleaned path: duplicate and trailing slashes, "." and ".." removed.
std::string CleanPath(std::string_view p);

// The whole content of the file at path; errors "open <path>: ..." (ENOENT
// has the not-found kind) and "read <path>: ...".
Result<std::string> ReadWholeFile(const std::string& path);
// The same into buf (cleared first), reusing its memory.
Error ReadFileInto(const std::string& path, std::string& buf);

}  // namespace evr
