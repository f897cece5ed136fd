// A command-line option parser with the classic single/double-dash rules:
// -name, --name, -name=value, -name value (not for booleans, which take a
// value only after "="), parsing stops at the first non-option argument or
// after "--". Errors are returned; the complaint and the usage text go to the
// set's output. Used from the main thread only.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace evr::config {

// Parses durations such as "90s", "1h30m", "1.5h", "-2ms", "0".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// The shortest text of a duration: "10s", "1h0m0s", "1.5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Returned when -h or -help is given and not defined as options.
extern const Error ErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string name, FILE* output = stderr) : name_(std::move(name)), out_(output) {}

  void Bool(bool* target, std::string name, bool def, std::string usage);
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def, std::string usage);

  // Parses args (without the program path). On an error writes the complaint
  // and the usage to the output and returns the error.
  Error Parse(const std::vector<std::string>& args);
  // Arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }
  void PrintUsage() const;

 private:
  enum class Kind { kBool, kString, kDuration };
  struct Flag {
    Kind kind;
    void* target;
    std::string usage;
    std::string def_text;
  };
  Error Set(const std::string& name, Flag& f, const std::string& value);
  Error Fail(Error err);

  std::string name_;
  FILE* out_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace evr::config
