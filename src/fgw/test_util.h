// Helpers for the gateway's tests: a temporary directory removed at the end,
// whole-file reads and writes.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs.h"

namespace evr::fgw::testing {

// A file that passes every call on to the one it wraps: a test overrides
// what it wants to change (a write that fails, or stops half way).
class WrappedFile : public File {
 public:
  explicit WrappedFile(std::unique_ptr<File> f) : f_(std::move(f)) {}
  Result<size_t> Write(const void* data, size_t n) override { return f_->Write(data, n); }
  Result<size_t> Read(void* data, size_t n) override { return f_->Read(data, n); }
  Error Sync() override { return f_->Sync(); }
  Error Truncate(int64_t size) override { return f_->Truncate(size); }
  Error Close() override { return f_->Close(); }
  const std::string& Name() const override { return f_->Name(); }

 protected:
  File& inner() { return *f_; }

 private:
  std::unique_ptr<File> f_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fgwtestXXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Sets (or with unset, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string key, const char* value) : key_(std::move(key)) {
    if (const char* old = std::getenv(key_.c_str())) old_ = old, had_ = true;
    if (value) {
      ::setenv(key_.c_str(), value, 1);
    } else {
      ::unsetenv(key_.c_str());
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(key_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(key_.c_str());
    }
  }

 private:
  std::string key_;
  std::string old_;
  bool had_ = false;
};

}  // namespace evr::fgw::testing
