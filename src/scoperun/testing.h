// Test helpers shared by the wrapper's tests: a sentryLogger that records
// what it is given, and files that capture what a file descriptor received.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "scoperun/sentry.h"

namespace evr::scoperun::testing {

class RecordingLogger : public sentryLogger {
 public:
  struct Report {
    std::string message;
    bool has_context = false;
    ContextMap context;
  };
  void Catch(const Error& err) override {
    if (!err) return;
    std::lock_guard<std::mutex> l(mu_);
    reports_.push_back({err.Message(), false, {}});
  }
  void CatchWithContext(const std::string& message, const ContextMap* context) override {
    if (context == nullptr) return;
    std::lock_guard<std::mutex> l(mu_);
    reports_.push_back({message, true, *context});
  }
  void CatchPanic(std::exception_ptr) override {
    std::lock_guard<std::mutex> l(mu_);
    ++panics_;
  }
  std::vector<Report> reports() const {
    std::lock_guard<std::mutex> l(mu_);
    return reports_;
  }
  int panics() const {
    std::lock_guard<std::mutex> l(mu_);
    return panics_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Report> reports_;
  int panics_ = 0;
};

// An anonymous file standing in for a standard stream.
class CaptureFile {
 public:
  CaptureFile() : fd_(memfd_create("capture", MFD_CLOEXEC)) {}
  ~CaptureFile() { close(fd_); }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  int fd() const { return fd_; }
  // Empties the file and rewinds it.
  void Reset() {
    (void)!ftruncate(fd_, 0);
    lseek(fd_, 0, SEEK_SET);
  }
  std::string Contents() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace evr::scoperun::testing
