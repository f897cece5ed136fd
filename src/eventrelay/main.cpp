/*
 * Only a zero status reaches the re-exec step; if that returns, the process ends normally.
 */
#include "core/process.h"
#include "eventrelay/daemon.h"
#include "eventrelay/handover.h"

int main(int argc, char** argv) {
  if (argc > 0) evr::eventrelay::KeepProgramName(argv[0]);
  const int status = evr::eventrelay::Main(argc, argv);
  if (status == 0) evr::eventrelay::ReexecIfReloading(argv);
  evr::EndProcess(status);
}
