#include "core/process.h"
#include "eventrelay/daemon.h"

int main(int argc, char** argv) {
  const int status = evr::eventrelay::Main(argc, argv);
  if (status == 0) evr::eventrelay::ReexecIfReloading(argv);
  evr::EndProcess(status);
}
