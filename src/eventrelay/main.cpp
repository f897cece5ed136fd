#include "eventrelay/daemon.h"

int main(int argc, char** argv) { return evr::eventrelay::Main(argc, argv); }
