/*
 * Passes errors, messages and caught exceptions to a report client built from the DSN when the
 * first report needs it. The three Catch methods return early when reporting is disabled, so no
 * client is built then; otherwise they share the one that client() keeps under mu_.
 */
#include "scoperun/sentry.h"

#include <typeinfo>

#include <fmt/format.h>

#include "core/fault.h"
#include "core/fd.h"
#include "core/version.h"
#include "reporter/dsn.h"

namespace evr::scoperun {

sentryLogging::sentryLogging(std::string dsn, bool enabled, ReportClientFactory factory, int message_fd)
    : dsn_(std::move(dsn)), enabled_(enabled), factory_(std::move(factory)), message_fd_(message_fd) {}

sentryLogging::~sentryLogging() = default;

// Only checks that the DSN parses; the parsed form is dropped and the factory later gets the raw
// string.
Error sentryLogging::Init() {
  reporter::DSN parsed;
  return reporter::DSN::Parse(dsn_, &parsed);
}

bool sentryLogging::ClientStarted() const {
  MutexLock lock(mu_);
  return client_ != nullptr;
}

ReportClient* sentryLogging::client() {
  MutexLock lock(mu_);
  if (!tried_) {
    // Set before the factory runs, so a failed build is neither retried nor announced twice: later
    // calls return null.
    tried_ = true;
    auto c = factory_(dsn_);
    // A client that cannot be built drops the reports, as a failed send
    // would; the start-up's message for a reporting that cannot be set up
    // says so, now that it is known.
    if (c.ok()) {
      client_ = std::move(*c);
    } else {
      (void)WriteAll(message_fd_, fmt::format("failed to init sentry logger: {}", c.error()));
    }
  }
  return client_.get();
}

void sentryLogging::Catch(const Error& err) {
  if (!enabled_ || !err) return;
  if (ReportClient* c = client()) c->CaptureMessage(err.Message(), {{kWrapperVersionKey, kBuildVersion}});
}

void sentryLogging::CatchWithContext(const std::string& message, const ContextMap* context) {
  if (!enabled_ || context == nullptr) return;
  ContextMap ctx = *context;
  // Replaces a caller's entry under the same key, in the copy only.
  ctx[kWrapperVersionKey] = kBuildVersion;
  if (ReportClient* c = client()) c->CaptureMessage(message, ctx);
}

void sentryLogging::CatchPanic(std::exception_ptr fault) {
  if (!enabled_ || !fault) return;
  std::string type = "fault", value = "unknown fault", stack;
  try {
    std::rethrow_exception(fault);
  } catch (const Fault& f) {
    type = "evr::Fault";
    value = f.what();
    stack = f.Stack();
  } catch (const std::exception& e) {
    type = typeid(e).name();
    value = e.what();
  } catch (...) {
  }
  // Without a recorded stack, this one shows the reporting call, not the throw.
  if (stack.empty()) stack = CurrentStack(1);
  if (ReportClient* c = client()) c->CaptureFault(type, value, stack);
}

}  // namespace evr::scoperun
