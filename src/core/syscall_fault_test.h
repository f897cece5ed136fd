// Test helper: makes one system call fail with a chosen errno for the calling
// process (and everything it later starts or executes), through a seccomp
// filter. Use it in a child process made for the test: it cannot be undone.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>

namespace evr::testing {

#if defined(__x86_64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Every later call of syscall number nr fails with errnum; with arg0 >= 0
// only the calls whose first argument (its low 32 bits: a descriptor, say) is
// arg0. Returns false when the filter could not be installed (errno says why).
inline bool FailSyscall(long nr, int errnum, long arg0 = -1) {
  // The low half of the first argument, on the little-endian machines above.
  const unsigned arg0_low = offsetof(seccomp_data, args);
  const unsigned char skip_arg0 = arg0 < 0 ? 2 : 0;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 4),
      BPF_JUMP(BPF_JMP | BPF_JA, skip_arg0, 0, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg0_low),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(arg0), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(errnum) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace evr::testing
