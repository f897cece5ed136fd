// Test tool: runs a program with one system call failing.
//   fail_syscall <syscall number>[:<first argument>] <errno> <program> [arguments...]
// With a first argument only the calls that pass it fail (read on one
// descriptor, say). The failure (a seccomp filter) holds for the program and
// all it starts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/syscall_fault_test.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <syscall number>[:<first argument>] <errno> <program> [arguments...]\n", argv[0]);
    return 2;
  }
  const char* colon = std::strchr(argv[1], ':');
  const long arg0 = colon != nullptr ? std::atol(colon + 1) : -1;
  if (!evr::testing::FailSyscall(std::atol(argv[1]), std::atoi(argv[2]), arg0)) {
    std::fprintf(stderr, "fail_syscall: cannot install the filter: %s\n", std::strerror(errno));
    return 3;
  }
  execv(argv[3], argv + 3);
  std::fprintf(stderr, "fail_syscall: exec %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}
