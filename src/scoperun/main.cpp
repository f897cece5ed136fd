// scoperun: runs one command, optionally inside a control group, passes its
// exit status on and can report its run time to the daemon.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "scoperun/scoperun.h"

int main(int argc, char** argv) {
  try {
    return evr::scoperun::Main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wrapper: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "wrapper: unknown fault\n");
  }
  // An internal fault (already reported, and the command already waited for)
  // ends the wrapper by SIGABRT: any exit status could be the command's own.
  // abort() raises it with the default action even where the caller had it
  // ignored or blocked.
  std::abort();
}
