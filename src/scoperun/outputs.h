// The command's standard output and standard error: what the command is
// given for each of the wrapper's outputs, the copying where the wrapper
// stands between, and the tails a failure report carries. Per kind of
// output:
//   - a terminal or a device other than /dev/null: the command gets it as it
//     is; nothing is kept for the report;
//   - a regular file: the command gets it as it is (its own open file, with
//     its offset, its errors and its order); the tail is read back from the
//     file once the command has ended;
//   - a pipe, a socket or /dev/null: the command writes into a pipe of the
//     wrapper's, which passes every byte on and keeps the last ones. A
//     reader that goes away closes that pipe, so the command's next write
//     fails as it would have. What children of the command still write there
//     after it has ended is passed on by a relay process that the wrapper
//     leaves behind until they close it.
// Both outputs on one file, pipe or socket (2>&1) are one output: the
// command gets one descriptor for both, their order is kept, and the report's
// "Stdout" carries the tail of both. Used from the run's one thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"
#include "scoperun/sentry.h"

namespace evr::scoperun {

class SignalForwarder;

// Keeps the last Capacity() bytes written to it. Not synchronised.
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity);
  void Write(std::string_view data);
  // The kept bytes, oldest first.
  std::string String() const;
  size_t Capacity() const { return capacity_; }

 private:
  size_t capacity_;
  std::string buf_;   // capacity_ bytes once written to
  size_t next_ = 0;   // where the next byte goes
  bool full_ = false;
};

inline constexpr size_t kTailSize = 4096;

enum class OutputKind {
  kDirect,  // given to the command as it is; nothing kept
  kFile,    // given as it is; the tail read back from the file
  kCopied,  // through a pipe of the wrapper's, copied and kept
};

class Outputs {
 public:
  Outputs(RingBuffer& out_tail, RingBuffer& err_tail);
  // Looks at the wrapper's outputs and makes the pipes the copied ones need.
  Error Open(int out_fd, int err_fd);
  OutputKind Kind(int i) const { return o_[i].kind; }
  // The descriptor the command gets as its stdout (i = 0) or stderr (1).
  int CommandFd(int i) const;
  // The command has started (or could not be): the write ends of the pipes
  // are its own.
  void CommandStarted();
  // Until the command has ended: copies the copied outputs to their
  // destinations and tails, and sends or reports what the signal handler
  // left. Then what the command itself wrote is passed on in full. A
  // failing destination is no longer written to, but its pipe is still
  // drained (into the tail) so the command never blocks on it. A pipe that
  // cannot be read is closed (the command's further writes to it fail rather
  // than wait on it for ever) and the other is still drained. A signal after
  // the end closes the pipes at once. When poll itself fails the loop goes
  // on without it, reading both pipes without blocking a few times a second.
  // The first failure that lost output is returned.
  Error Supervise(sentryLogger& log, SignalForwarder& signals, pid_t pid, int pidfd);
  // After a fault while the command runs: its output keeps passing (through
  // a buffer on the stack: nothing is allocated here) until it has ended.
  void PassUntilEnd(pid_t pid, int pidfd) noexcept;
  // Once the command has been waited for and the wrapper's signal handling
  // is the caller's again: leaves a relay for the copied outputs that
  // children of the command still hold, and reads the files' tails.
  void Finish();

 private:
  struct Output {
    int dst = -1;
    OutputKind kind = OutputKind::kDirect;
    RingBuffer* tail = nullptr;
    const char* name = "";
    bool same_as_stdout = false;  // stderr only: one output with stdout
    dev_t dev = 0;
    ino_t ino = 0;
    // kFile: where the command's writes begin, -1 when unknown.
    off_t start = -1;
    bool append = false;
    // kCopied
    Fd rd, wr;
    bool dst_ok = true;
    size_t owed = 0;     // bytes in the pipe when the command ended, not yet read
    bool late = false;   // still held by children of the command: for the relay
    // The copy without the wrapper's memory: a scratch pipe that a tee(2)
    // of each chunk goes into, for the tail; off once the destination
    // refuses splice(2).
    Fd scratch_rd, scratch_wr;
    bool splice_ok = true;
    bool reading() const { return rd.get() >= 0 && !late; }
  };
  // Passes one chunk of s's pipe on by splice(2); see outputs.cpp.
  ssize_t PassSpliced(Output& s, int* dst_err);
  void StartRelay();
  void ReadFileTails();

  Output o_[2];
  Fd null_;  // /dev/null, where the scratch pipes drop what the tails don't keep
};

// Writes all of data to fd; 0 or the errno of the failed write. A full
// non-blocking destination (job runners hand out such pipes) is waited out,
// as a blocking write would be.
int WriteFully(int fd, std::string_view data);

}  // namespace evr::scoperun
