// Test shim (LD_PRELOAD): one allocation of a chosen program fails the way it
// does on an exhausted heap, at a moment the test picks from outside: the
// first malloc of at least EVR_FAIL_ALLOC_MIN bytes made while the process
// has a child. Only the program whose executable's base name is
// EVR_FAIL_ALLOC_PROGRAM is affected; the programs it starts are not.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);

static size_t min_size;
static int armed;

__attribute__((constructor)) static void Arm(void) {
  const char* prog = getenv("EVR_FAIL_ALLOC_PROGRAM");
  const char* min = getenv("EVR_FAIL_ALLOC_MIN");
  if (prog == NULL || min == NULL) return;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  base = base != NULL ? base + 1 : exe;
  if (strcmp(base, prog) != 0) return;
  min_size = strtoul(min, NULL, 10);
  armed = 1;
}

// Whether the main thread has a child, from /proc (no allocation here).
static int HasChild(void) {
  char path[64] = "/proc/self/task/";
  char digits[16];
  int len = 0;
  for (unsigned v = (unsigned)getpid(); len == 0 || v != 0; v /= 10) digits[len++] = (char)('0' + v % 10);
  size_t at = strlen(path);
  while (len > 0) path[at++] = digits[--len];
  strcpy(path + at, "/children");
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char c;
  ssize_t got = read(fd, &c, 1);
  close(fd);
  return got == 1;
}

void* malloc(size_t size) {
  if (armed && size >= min_size && HasChild()) {
    armed = 0;
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}
