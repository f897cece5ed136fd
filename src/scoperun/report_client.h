// What carries the wrapper's reports to the error-reporting service. The
// in-process client here is the one the loadable extras module wraps (and
// the one tests use); the program reaches it through the module so that a
// run with nothing to report never loads the HTTP stack. Safe from any
// thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/result.h"

namespace evr::scoperun {

// Named values attached to one report.
using ContextMap = std::map<std::string, std::string>;

class ReportClient {
 public:
  virtual ~ReportClient() = default;
  // An error-level message with `context` as the "process wrapper" context.
  virtual void CaptureMessage(const std::string& message, const ContextMap& context) = 0;
  // An unhandled fault; stack in "function\n\tfile:line\n" frames, innermost first.
  virtual void CaptureFault(const std::string& type, const std::string& value, const std::string& stack) = 0;
};

using ReportClientFactory = std::function<Result<std::unique_ptr<ReportClient>>(const std::string& dsn)>;

// The reporting package's client for dsn: synchronous sends with a 5 s
// limit each, made the process's current client. Fails on a malformed DSN.
Result<std::unique_ptr<ReportClient>> NewReporterClient(const std::string& dsn);

}  // namespace evr::scoperun
