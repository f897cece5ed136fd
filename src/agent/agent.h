// The error-reporting switch of the suite's shared configuration, read once
// at start-up by both programs. Plain functions; safe from any thread.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"

namespace evr::agent {

// The shared configuration file (resolve it with RootPath before reading).
inline constexpr char kConfigPath[] = "/etc/sysconfig/castellan/castellan-merged.config";

struct ErrorReporting {
  bool Enable = true;
};
struct Config {
  ErrorReporting error_reporting;  // YAML key ERROR_REPORTING, member "enable"
};

// The switch and an error. A missing file is (true, no error); another open
// failure is (true, error); an empty document is no error; a decoding error
// comes with whatever the switch held when decoding stopped.
std::pair<bool, Error> ReadConfig(const std::string& path);
// The decoding step of ReadConfig; source names the input in error messages.
std::pair<bool, Error> DecodeConfig(const std::string& text, const std::string& source);

}  // namespace evr::agent
