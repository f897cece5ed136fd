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
// skipping the given number of innermost frames. Resolves source files and
// lines from the debug information of every loaded object: the first call in
// a thread reads the symbol tables of all of them (tens of MiB, up to a
// second), so it serves the fault path only, where the process is ending.
std::string CurrentStack(int skip = 0, int max_frames = 32);

// The cheap form for log entries and error events of a running process:
// "function\n\tobject+0xoffset\n" per frame, names from the dynamic symbol
// tables ("??" where none covers the address), offsets relative to the load
// address of the object, for addr2line. No file is read and nothing is kept.
std::string QuickStack(int skip = 0, int max_frames = 32);

}  // namespace evr
