// scoperun: runs one command, optionally inside a control group, passes its
// exit status on and can report its run time to the daemon.
#include <cstdio>
#include <exception>

#include "scoperun/scoperun.h"

int main(int argc, char** argv) {
  try {
    return evr::scoperun::Main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wrapper: %s\n", e.what());
    return 1;
  }
}
