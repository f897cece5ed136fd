// The process logger: levels, console line layout, per-second sampling,
// output files and the tee that start-up uses to add a sink (the
// error-reporting one lives with the reporter). S() is the message logger
// every component uses; L() the field logger (profiling endpoint only). Both
// are safe from any thread; they are replaced only during start-up
// (Configure, SetS), before tasks run.
//
// Three forms per level, e.g. for info:
//   S().Info("started");                                   plain message
//   S().Infof("starting, version {}", kBuildVersion);      fmt format
//   S().Infow("Pprof HTTP server", {Str("address", a)});   message + fields
// Formatting happens only when the level is enabled.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <version>
#if __has_include(<source_location>)
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/error.h"

namespace evr::logger {

// The caller's file and line. std::source_location where the compiler and
// library provide it; otherwise (clang 14 with libstdc++ 12, used for the
// fuzz targets) the same from the builtins it is made of.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// "DEBUG", "INFO", ... as written in log lines.
const char* LevelName(Level l);

// A structured field; json holds the value already encoded as JSON.
struct Field {
  std::string key;
  std::string json;
};
Field Str(std::string key, std::string_view value);
Field Int(std::string key, int64_t value);
Field Uint(std::string key, uint64_t value);
Field Float(std::string key, double value);
Field Bool(std::string key, bool value);
// The key "error" with the error's text.
Field Err(const evr::Error& err);

struct Entry {
  Level level = Level::Info;
  SysTime time;
  std::string message;
  std::vector<Field> fields;
  SourceLocation caller;
  std::string stack;  // filled only when the logger records stacks
};

// A destination of entries (the console outputs, the error-reporting sink, a
// test recorder). Implementations must be safe for concurrent Write calls.
class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level l) const = 0;
  virtual void Write(const Entry& e) = 0;
};

// Keeps a format string together with the caller's location.
template <class... Args>
struct FormatLoc {
  fmt::format_string<Args...> fmt;
  SourceLocation loc;
  template <class S>
  consteval FormatLoc(const S& s, SourceLocation l = SourceLocation::current())  // NOLINT
      : fmt(s), loc(l) {}
};

struct LoggerOptions {
  bool development = false;   // DPANIC raises a fault
  bool add_caller = false;    // caller column (debug mode)
  Level stack_level = Level::Fatal;  // entries at or above get a stack (debug mode: Warn)
  bool record_stack = false;
};

class Logger {
 public:
  Logger(std::shared_ptr<Core> core, LoggerOptions opts);

  bool Enabled(Level l) const { return core_->Enabled(l); }
  const std::shared_ptr<Core>& core() const { return core_; }
  const LoggerOptions& options() const { return opts_; }

  // Writes one entry; then FATAL exits with status 1, PANIC throws evr::Fault,
  // DPANIC throws in development mode.
  void Log(Level l, std::string message, std::vector<Field> fields, SourceLocation loc);

#define EVR_LOGGER_LEVEL(Name, Lvl)                                                                   \
  void Name(std::string_view msg, SourceLocation loc = SourceLocation::current()) {      \
    if (Enabled(Lvl) || Lvl >= Level::DPanic) Log(Lvl, std::string(msg), {}, loc);                    \
  }                                                                                                   \
  template <class... Args>                                                                            \
  void Name##f(FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {                          \
    if (Enabled(Lvl) || Lvl >= Level::DPanic)                                                         \
      Log(Lvl, fmt::format(f.fmt, std::forward<Args>(args)...), {}, f.loc);                           \
  }                                                                                                   \
  void Name##w(std::string_view msg, std::vector<Field> fields,                                       \
               SourceLocation loc = SourceLocation::current()) {                          \
    if (Enabled(Lvl) || Lvl >= Level::DPanic) Log(Lvl, std::string(msg), std::move(fields), loc);     \
  }
  EVR_LOGGER_LEVEL(Debug, Level::Debug)
  EVR_LOGGER_LEVEL(Info, Level::Info)
  EVR_LOGGER_LEVEL(Warn, Level::Warn)
  EVR_LOGGER_LEVEL(Error, Level::Error)
  EVR_LOGGER_LEVEL(DPanic, Level::DPanic)
  EVR_LOGGER_LEVEL(Panic, Level::Panic)
  EVR_LOGGER_LEVEL(Fatal, Level::Fatal)
#undef EVR_LOGGER_LEVEL

 private:
  std::shared_ptr<Core> core_;
  LoggerOptions opts_;
};

// The current handles. Until Configure they write to standard error at info
// level with sampling 25/25 (the start-up logger).
Logger& S();
Logger& L();
// Replaces the handles (start-up only). Loggers are kept alive for the life
// of the process, so references handed out earlier stay valid.
void SetS(std::shared_ptr<Logger> s);
void SetL(std::shared_ptr<Logger> l);

// --- building blocks ---

// Sampling settings; 0 or below means the default (25 / 25).
struct SamplingOptions {
  int first = 25;
  int thereafter = 25;
  Duration tick = std::chrono::seconds(1);
};

// Writes console lines to file descriptors. An fd of 2 is standard error.
// Entries below min_level are not enabled.
std::shared_ptr<Core> NewConsoleCore(std::vector<int> fds, Level min_level, bool with_caller,
                                     Clock& clock = SystemClock());
// Thins entries per level and message: in each tick the first N pass, then
// every M-th.
std::shared_ptr<Core> NewSamplerCore(std::shared_ptr<Core> inner, SamplingOptions opts,
                                     Clock& clock = SystemClock());
// Sends every entry to all cores.
std::shared_ptr<Core> NewTeeCore(std::vector<std::shared_ptr<Core>> cores);

// Formats one console line (time, level, [caller], message, [fields], [stack], "\n").
std::string FormatLine(const Entry& e, bool with_caller);

// --- the program-wide logger ---

// Settings of Configure. A value of 0 or below in the last two fields means
// the default: 25, 25. (The error-reporting sink takes its own settings when
// start-up attaches it.)
struct LogConfig {
  std::vector<std::string> log_files{};  // "stderr" / "stdout" name the standard streams
  bool debug = false;
  int8_t level = 0;                    // lowest level outside debug mode; 0..5, else info
  int log_sampling_first = 0;
  int log_sampling_thereafter = 0;
};

// Builds the logger from settings and makes it the program-wide one (S and L).
// Debug mode is settings.debug or DEBUG=true (any letter case): debug level,
// caller column, stacks for warn and above, DPANIC raises a fault, no
// thinning. Each log file's directory is created (0755, with parents); when
// that fails a message goes to standard error and the file is skipped. The
// files accepted so far (by every call) are the outputs, standard error when
// there are none. A file that can't be opened raises evr::Fault.
void Configure(const LogConfig& settings);
// Whether the DEBUG variable equals "true" ignoring letter case.
bool DebugFromEnv();
// The log files accepted by Configure so far, in order.
std::vector<std::string> AcceptedLogFiles();

}  // namespace evr::logger
