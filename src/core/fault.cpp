#include "core/fault.h"

#include <boost/stacktrace.hpp>

namespace evr {

std::string CurrentStack(int skip, int max_frames) {
  boost::stacktrace::stacktrace st(static_cast<size_t>(skip + 1), static_cast<size_t>(max_frames));
  std::string out;
  for (const auto& frame : st) {
    std::string name = frame.name();
    if (name.empty()) name = "??";
    std::string file = frame.source_file();
    out += name;
    out += "\n\t";
    out += file.empty() ? "??" : file;
    out += ":";
    out += std::to_string(frame.source_line());
    out += "\n";
  }
  return out;
}

Fault::Fault(const std::string& message) : std::runtime_error(message), stack_(CurrentStack(1)) {}

}  // namespace evr
