/* Test shim, loaded with LD_PRELOAD: records the name of every environment
 * variable that a program itself (not a library it loads) looks up with
 * getenv(), as lines "<program name> <variable>", in the file named by
 * $EVR_GETENV_LOG. Programs that the first one starts inherit the shim. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

static uintptr_t main_lo, main_hi; /* address range of the program's segments */

static int first_object(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_LOAD) continue;
    uintptr_t lo = info->dlpi_addr + ph->p_vaddr, hi = lo + ph->p_memsz;
    if (main_lo == 0 || lo < main_lo) main_lo = lo;
    if (hi > main_hi) main_hi = hi;
  }
  return 1; /* the first object is the program */
}

char* getenv(const char* name) {
  static char* (*real)(const char*);
  if (real == NULL) real = (char* (*)(const char*))dlsym(RTLD_NEXT, "getenv");
  if (main_hi == 0) dl_iterate_phdr(first_object, NULL);
  uintptr_t caller = (uintptr_t)__builtin_return_address(0);
  const char* log = real("EVR_GETENV_LOG");
  if (log != NULL && caller >= main_lo && caller < main_hi) {
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char exe[256], line[512];
      ssize_t e = readlink("/proc/self/exe", exe, sizeof exe - 1);
      exe[e > 0 ? e : 0] = '\0';
      const char* base = strrchr(exe, '/');
      base = base ? base + 1 : exe;
      size_t b = strnlen(base, 200), n = strnlen(name, sizeof line - b - 2);
      memcpy(line, base, b);
      line[b] = ' ';
      memcpy(line + b + 1, name, n);
      line[b + 1 + n] = '\n';
      (void)!write(fd, line, b + n + 2);
      close(fd);
    }
  }
  return real(name);
}
