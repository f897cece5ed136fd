// The wrapper's own error reporting. sentryLogger is what the run reports its
// failures through; sentryLogging sends them to the error-reporting service
// when enabled, synchronously, so they leave before the process ends. Every
// operation is safe from several threads at once (the main task and the
// signal-forwarding task report concurrently). `catch` is spelled Catch here.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/mutex.h"
#include "scoperun/report_client.h"

namespace evr::scoperun {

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

// Name of the context every wrapper report carries, and its version entry.
inline constexpr char kWrapperContext[] = "process wrapper";
inline constexpr char kWrapperVersionKey[] = "wrapper version";

class sentryLogging : public sentryLogger {
 public:
  // factory builds the client that sends the reports (synchronously, 5 s
  // each) when the first report is made; a client that cannot be built is
  // said on message_fd ("failed to init sentry logger: <why>", no line feed),
  // and the reports are dropped.
  sentryLogging(std::string dsn, bool enabled, ReportClientFactory factory, int message_fd = 2);
  ~sentryLogging() override;

  // Checks the DSN; returns its error when it is malformed. The client is
  // built with the first report, so a run with nothing to report touches
  // neither the network nor the reporting machinery.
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
  // The client, built on first use; null when it could not be built.
  ReportClient* client();

  // Constant after construction (enabled_ is set before the run starts).
  std::string dsn_;
  bool enabled_;
  ReportClientFactory factory_;
  int message_fd_;

  mutable Mutex mu_;
  std::unique_ptr<ReportClient> client_ EVR_GUARDED_BY(mu_);
  bool tried_ EVR_GUARDED_BY(mu_) = false;
};

}  // namespace evr::scoperun
