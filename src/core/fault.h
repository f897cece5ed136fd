// Fault: the exception type for unexpected internal faults (PANIC log entries,
// broken invariants). It records the call stack where it was raised, so fault
// capture can print and report it. Only faults throw; failures are Error values.
//
// Fault capture is one seam for every program: start-up installs the
// program's handler once (SetFaultHandler), before any task starts; every
// task body runs under RunGuarded, and a thread that catches a fault itself
// hands it on with CaptureFault. Domain code needs nothing else.
#pragma once

#include <exception>
#include <functional>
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

// The readable form of a mangled name (typeid(x).name()); name itself when
// it does not demangle.
std::string Demangle(const char* name);

// What a program does with a fault that escaped a task body: report it and
// end the process, or return, and the fault then goes on unchanged (out of
// the thread, which ends the process as any uncaught exception does). Runs on
// the faulting thread.
using FaultHandler = std::function<void(std::exception_ptr)>;
// Installs the process's handler (null removes it). Start-up only.
void SetFaultHandler(FaultHandler handler);

// Call from inside a catch block with std::current_exception(): hands the
// fault to the installed handler and, when the handler returns (or there is
// none), rethrows it.
[[noreturn]] void CaptureFault(std::exception_ptr fault);

// Runs body and returns its result; a fault escaping it goes to CaptureFault.
template <class F>
auto RunGuarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    CaptureFault(std::current_exception());
  }
}

}  // namespace evr
