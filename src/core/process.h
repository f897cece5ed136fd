// Ending the process once the program's own shutdown is done.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#define EVR_LEAK_CHECK_AT_END 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EVR_LEAK_CHECK_AT_END 1
#endif
#endif
#ifdef EVR_LEAK_CHECK_AT_END
#include <sanitizer/lsan_interface.h>
#endif

namespace evr {

// Ends the process with status without running atexit handlers or the
// destructors of static objects and shared libraries. Threads that are never
// joined (the error-reporting client's sender, for one) may still be inside a
// shared library at that point, loading it or sending through it; the
// library's exit-time cleanup would free what they are using and crash the
// process on its way out. Everything the programs keep is written before
// this is called (log lines go straight to their files); the standard
// streams are flushed here. Under AddressSanitizer the leak check, which
// would run at exit, runs first.
[[noreturn]] inline void EndProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#ifdef EVR_LEAK_CHECK_AT_END
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace evr
