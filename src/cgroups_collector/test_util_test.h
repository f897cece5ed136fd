// Test helpers: a temporary directory removed at the end, small file helpers
// and a recording API sender.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/sender.h"

namespace evr::cgroups_collector::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> seq{0};
    // The pid keeps concurrently running test processes apart and seq keeps directories within one
    // process apart: pid 812 gets evr_cg_812_0, then evr_cg_812_1.
    path_ = fs::temp_directory_path() /
            ("evr_cg_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
    // Pids are reused, so a run that ended without its destructor may have left this name behind
    // with files in it.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the test process.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Replaces earlier content. The temporary stream closes at the end of this statement, so the
  // text is flushed before returning.
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every regular file below root, relative to it.
inline std::vector<std::string> ListFiles(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  // Directory iteration order is unspecified; sorting lets tests compare against a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

class RecordingSender : public api::Sender {
 public:
  Error Send(const api::Method& method, std::string_view payload) override {
    std::lock_guard<std::mutex> l(mu_);
    // Recorded before the result is returned, so failed sends show up in Calls too. The payload is
    // copied because the view may not outlive the call.
    calls_.push_back({method, std::string(payload)});
    return fail_;
  }
  // Stays in force for later sends until replaced; a default Error makes them succeed again.
  void FailWith(Error e) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = std::move(e);
  }
  struct Call {
    std::string method, payload;
  };
  // Returns a copy taken under the lock, so a test can inspect it while other threads keep
  // sending.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  Error fail_;
};

}  // namespace evr::cgroups_collector::testing
