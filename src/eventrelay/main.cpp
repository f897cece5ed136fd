#include "core/process.h"
#include "eventrelay/daemon.h"

int main(int argc, char** argv) { evr::EndProcess(evr::eventrelay::Main(argc, argv)); }
