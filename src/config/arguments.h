// The daemon's command line: Arguments and Parse. Main thread only.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/error.h"

namespace evr::config {

struct Arguments {
  bool Version = false;
  std::string ConfigFilePath;
  std::string PidFilePath;  // accepted and kept; no PID file is written
  bool TraceLogging = false;
  bool NoDaemon = false;
  std::chrono::nanoseconds CollectInterval{};
  std::chrono::nanoseconds SaveInterval{};
  std::chrono::nanoseconds ReportInterval{};
  std::chrono::nanoseconds IncidentSubmitPeriod{};
  std::chrono::nanoseconds GraceInterval{};

  // Registers the ten options on a fresh set named program and parses args
  // (the arguments after the program path). Complaints and usage go to output.
  Error Parse(const std::string& program, const std::vector<std::string>& args, FILE* output = stderr);
};

// The last element of a path as the program name: trailing slashes dropped,
// "/" when nothing else is left, "." for an empty path.
std::string ProgramName(std::string path);

}  // namespace evr::config
