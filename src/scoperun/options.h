// The wrapper's command line: long options only, string values after "=" or
// as the next argument, options and the command's arguments mixed, "--" ends
// the options. Used from the main thread only.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/error.h"

namespace evr::scoperun {

struct Options {
  std::string command;       // --command
  std::string accounting;    // --accounting
  bool report_time = false;  // --report-time
  std::string report_slice;  // --report-slice
  std::string sentry;        // --sentry
  std::vector<std::string> args;  // the command's arguments, in order
};

// Returned for --help or -h.
extern const Error ErrHelp;

// Parses args (without the program name) into *out, starting from the
// defaults (sentry = default_dsn). On an error or a help request writes the
// complaint (if any) and the usage to `output` and returns the error; the
// caller then exits with status 2.
Error ParseOptions(const std::vector<std::string>& args, const std::string& default_dsn, Options* out,
                   std::FILE* output = stderr);

// The usage text: one line per option with its type and help text.
std::string Usage(const std::string& default_dsn);

}  // namespace evr::scoperun
