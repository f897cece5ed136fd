// Fault: the exception type for unexpected internal faults (PANIC log entries,
// broken invariants). It records the call stack where it was raised, so fault
// capture can print and report it. Only faults throw; failures are Error values.
#pragma once

#include <stdexcept>
#include <string>

namespace evr {

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& message);
  // The stack at construction, one frame per "function\n\tfile:line\n" pair,
  // at most 32 frames.
  const std::string& Stack() const { return stack_; }

 private:
  std::string stack_;
};

// Text of the call stack of the calling thread (same layout as Fault::Stack),
// skipping the given number of innermost frames.
std::string CurrentStack(int skip = 0, int max_frames = 32);

}  // namespace evr
