/*
 * Adapts the reporter package's client to the ReportClient interface: messages become error-level
 * events with their values under one named context, and faults go on as exceptions with their
 * stack text parsed into frames.
 */
#include "scoperun/report_client.h"

#include "core/json.h"
#include "reporter/reporter.h"

namespace evr::scoperun {

namespace {

constexpr auto kSendTimeout = std::chrono::seconds(5);
constexpr char kWrapperContextName[] = "process wrapper";

class ReporterClient : public ReportClient {
 public:
  explicit ReporterClient(std::shared_ptr<reporter::Client> c) : client_(std::move(c)) {}

  void CaptureMessage(const std::string& message, const ContextMap& context) override {
    reporter::Event ev;
    ev.level = "error";
    ev.message = message;
    auto& members = ev.contexts[kWrapperContextName];
    for (const auto& [k, v] : context) {
      // Members hold JSON text, so the plain string is encoded first rather than stored raw.
      std::string json;
      AppendJSONString(json, v);
      members.emplace_back(k, std::move(json));
    }
    client_->CaptureEvent(std::move(ev));
  }

  void CaptureFault(const std::string& type, const std::string& value, const std::string& stack) override {
    client_->CaptureException(type, value, reporter::ParseStackText(stack), /*handled=*/false);
  }

 private:
  std::shared_ptr<reporter::Client> client_;
};

}  // namespace

Result<std::unique_ptr<ReportClient>> NewReporterClient(const std::string& dsn) {
  reporter::ClientOptions opts;
  opts.dsn = dsn;
  opts.synchronous = true;
  opts.send_timeout = kSendTimeout;
  std::shared_ptr<reporter::Client> c;
  // A failure returns before SetCurrent, so the process's current client is left as it was.
  if (Error err = reporter::Client::New(std::move(opts), &c)) return err;
  // Must precede the move below, which leaves c null.
  reporter::SetCurrent(c);
  return std::unique_ptr<ReportClient>(std::make_unique<ReporterClient>(std::move(c)));
}

}  // namespace evr::scoperun
