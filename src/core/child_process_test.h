// Test helpers: run a function in a child process (optionally one that is
// short of file descriptors, to see how code copes when every open, socket or
// eventfd may fail with EMFILE), bounded in time, or with its standard error
// captured; read a whole file. For tests only; call from a thread that may
// fork.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace evr::testing {

// Runs fn in a child process and returns the child's exit status: fn's
// result, 99 when an exception escaped fn, 128+N for signal N, or -1 when the
// child did not end within limit (it is then killed). When free is 0 or more
// the child's descriptor table has only that many slots left (the rest filled
// up to a lowered limit) before fn runs.
inline int RunInChild(const std::function<int()>& fn, std::chrono::seconds limit = std::chrono::seconds(20),
                      int free = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (free >= 0) {
      rlimit rl{};
      ::getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 256);
      ::setrlimit(RLIMIT_NOFILE, &rl);
      std::vector<int> fill;
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fill.push_back(fd);
      for (int i = 0; i < free && !fill.empty(); ++i) {
        ::close(fill.back());
        fill.pop_back();
      }
    }
    int status = 99;
    try {
      status = fn();
    } catch (...) {
    }
    ::_exit(status);
  }
  if (pid < 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline int RunWithFreeDescriptors(int free, const std::function<int()>& fn,
                                  std::chrono::seconds limit = std::chrono::seconds(20)) {
  return RunInChild(fn, limit, free);
}

// ThreadSanitizer can't follow a fork of a process that has threads (the
// test server's): tests built on RunCaptured skip themselves under it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kForkUnsupported = true;
#else
inline constexpr bool kForkUnsupported = false;
#endif
#define EVR_SKIP_IF_FORK_UNSUPPORTED()  \
  if (::evr::testing::kForkUnsupported) \
  GTEST_SKIP() << "ThreadSanitizer can't follow fork() of a process with threads"

struct ChildResult {
  int status = 0;      // raw waitpid status
  std::string err;     // what the child wrote to standard error
  bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs body in a forked child, so that process-wide state (the logger
// handles, the current error-reporting client, the fault handler) stays out
// of other tests. The child exits 0 when body returns without a failed assertion, 1
// otherwise; a fault or an exit inside body ends it as the code decides.
// The child's standard error is captured.
inline ChildResult RunCaptured(const std::function<void()>& body) {
  char path[] = "/tmp/evr-child-stderr-XXXXXX";
  int errfd = ::mkstemp(path);
  ::unlink(path);
  ::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(errfd, 2);
    body();
    ::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ChildResult r;
  ::waitpid(pid, &r.status, 0);
  ::lseek(errfd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(errfd, buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  ::close(errfd);
  return r;
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace evr::testing
