// Test helper: runs a function in a child process (optionally one that is
// short of file descriptors, to see how code copes when every open, socket or
// eventfd may fail with EMFILE), bounded in time. For tests only; call from a
// thread that may fork.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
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

}  // namespace evr::testing
