// The wrapper's own error reporting. sentryLogger is what the run reports its
// failures through; sentryLogging sends them to the error-reporting service
// when enabled, synchronously, so they leave before the process ends. Every
// operation is safe from several threads at once (the main task and the
// signal-forwarding task report concurrently). `catch` is spelled Catch here.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"

namespace evr::reporter {
class Client;
}

namespace evr::scoperun {

// Named values attached to one report.
using ContextMap = std::map<std::string, std::string>;

class sentryLogger {
 public:
  virtual ~sentryLogger() = default;
  // Reports err's text; nothing for a success value.
  virtual void Catch(const Error& err) = 0;
  // Reports message with the context (nothing when context is null).
  virtual void CatchWithContext(const std::string& message, const ContextMap* context) = 0;
  // Reports a fault that is ending the calling task; the caller rethrows it.
  virtual void CatchPanic(std::exception_ptr fault) = 0;
};

// Runs f; a fault escaping it is reported through s and then goes on.
template <class F>
auto WithCatchPanic(sentryLogger& s, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    s.CatchPanic(std::current_exception());
    throw;
  }
}

// Name of the context every wrapper report carries, and its version entry.
inline constexpr char kWrapperContext[] = "process wrapper";
inline constexpr char kWrapperVersionKey[] = "wrapper version";

class sentryLogging : public sentryLogger {
 public:
  sentryLogging(std::string dsn, bool enabled);
  ~sentryLogging() override;

  // Checks the DSN and makes this the process's way of reporting. The client
  // itself (synchronous sends, 5 s each) is built with the first report, so
  // a run with nothing to report touches neither the network nor the
  // reporting machinery. Returns the DSN's error when it is malformed.
  Error Init();

  void Catch(const Error& err) override;
  void CatchWithContext(const std::string& message, const ContextMap* context) override;
  void CatchPanic(std::exception_ptr fault) override;

  const std::string& dsn() const { return dsn_; }
  bool enabled() const { return enabled_; }
  void set_enabled(bool on) { enabled_ = on; }
  // Whether the reporting client has been built (for tests and benchmarks).
  bool ClientStarted() const;

 private:
  std::shared_ptr<reporter::Client> client();
  void Report(const std::string& message, const ContextMap& context);

  // Constant after construction (enabled_ is set before the run starts).
  std::string dsn_;
  bool enabled_;

  mutable std::mutex mu_;
  std::shared_ptr<reporter::Client> client_;  // guarded by mu_
  Error init_err_;                            // guarded by mu_
};

// A sentryLogger that does nothing (reporting off).
class nopSentryLogger : public sentryLogger {
 public:
  void Catch(const Error&) override {}
  void CatchWithContext(const std::string&, const ContextMap*) override {}
  void CatchPanic(std::exception_ptr) override {}
};

}  // namespace evr::scoperun
