// Test tool: runs a program with one system call failing.
//   fail_syscall <syscall number> <errno> <program> [arguments...]
// The failure (a seccomp filter) holds for the program and all it starts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/syscall_fault_test.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <syscall number> <errno> <program> [arguments...]\n", argv[0]);
    return 2;
  }
  if (!evr::testing::FailSyscall(std::atol(argv[1]), std::atoi(argv[2]))) {
    std::fprintf(stderr, "fail_syscall: cannot install the filter: %s\n", std::strerror(errno));
    return 3;
  }
  execv(argv[3], argv + 3);
  std::fprintf(stderr, "fail_syscall: exec %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}
