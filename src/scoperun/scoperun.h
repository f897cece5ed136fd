// The wrapper program: parses its command line, sets up its error reporting
// from the suite's switch, optionally places itself into a control group,
// runs the command (measuring and reporting its run time when asked) and
// returns the command's status. Called once, from main.
#pragma once

#include <string>
#include <vector>

namespace evr::scoperun {

// The whole run; args are the program's arguments without its name. The
// result is the process's exit status.
int Main(const std::vector<std::string>& args);

}  // namespace evr::scoperun
