// Helpers of the fault soak: process figures read from /proc and a way to run
// a test body in a forked child (for mount namespaces, which a process with
// more than one thread may not unshare). For the soak tests only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace evr::soak {

// Threads of this process (entries of /proc/self/task).
inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Resident memory of this process in KiB (VmRSS of /proc/self/status); 0 when unknown.
inline long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The child's exit status when its body decided the test can't run here.
inline constexpr int kChildSkip = 77;

// Runs body in a forked child and fails the test unless the child's body
// passed. The child's assertion messages go to the shared stdout as they
// happen; a body that can't run here prints why and exits with kChildSkip,
// which skips the test in the parent.
inline void RunInChild(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork";
  if (pid == 0) {
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended with signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kChildSkip) GTEST_SKIP() << "the child could not run the test (see its output)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see its output above)";
}

}  // namespace evr::soak
