/* Test shim, loaded with LD_PRELOAD: bind() of a Unix-domain socket whose
 * path ends in $EVR_SLOW_BIND_SUFFIX waits $EVR_SLOW_BIND_MS milliseconds
 * (default 2000) first, so a test can hold one task in its set-up. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  int (*real)(int, const struct sockaddr*, socklen_t) =
      (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
  const char* suffix = getenv("EVR_SLOW_BIND_SUFFIX");
  if (addr != NULL && addr->sa_family == AF_UNIX && suffix != NULL && *suffix != '\0') {
    const char* path = ((const struct sockaddr_un*)addr)->sun_path;
    size_t n = strnlen(path, sizeof(((struct sockaddr_un*)0)->sun_path));
    size_t m = strlen(suffix);
    if (n >= m && memcmp(path + n - m, suffix, m) == 0) {
      const char* ms = getenv("EVR_SLOW_BIND_MS");
      long wait = ms ? atol(ms) : 2000;
      struct timespec ts = {wait / 1000, (wait % 1000) * 1000000L};
      while (nanosleep(&ts, &ts) != 0) {
      }
    }
  }
  return real(fd, addr, len);
}
