// Test helpers shared by the wrapper's tests: a sentryLogger that records
// what it is given, files that capture what a file descriptor received, and
// a listening Unix socket that collects what its connections sent.
#pragma once

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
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

// A real listening socket of the test's own that collects what each accepted
// connection sent until it was closed.
class Listener {
 public:
  explicit Listener(const std::string& path, bool read = true) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 8) != 0) std::abort();
    thread_ = std::async(std::launch::async, [this, read] { return Serve(read); });
  }
  ~Listener() {
    stop_ = true;
    if (thread_.valid()) thread_.wait();
    for (int c : held_) close(c);
    close(fd_);
    unlink(path_.c_str());
  }
  // What each connection sent; waits until no connection came for 300 ms.
  std::vector<std::string> Connections() {
    stop_ = true;
    return thread_.get();
  }

 private:
  std::vector<std::string> Serve(bool read_data) {
    std::vector<std::string> got;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 300) == 0) {
        if (stop_) return got;
        continue;
      }
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string data;
      if (read_data) {
        char buf[4096];
        ssize_t n;
        while ((n = read(c, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
      } else {
        held_.push_back(c);  // accepted, never read
        continue;
      }
      close(c);
      got.push_back(std::move(data));
    }
  }

  std::string path_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::future<std::vector<std::string>> thread_;
};

}  // namespace evr::scoperun::testing
