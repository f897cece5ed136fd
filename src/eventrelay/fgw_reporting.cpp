#include "eventrelay/fgw_reporting.h"

#include <chrono>

#include "core/json.h"
#include "fgw/writer.h"
#include "reporter/reporter.h"

namespace evr::eventrelay {

namespace {

// A transaction named after the operation, tagged "component" = "fgw", that
// records its result and duration when it ends.
class GatewayTrace : public fgw::Trace {
 public:
  GatewayTrace(reporter::Transaction tx) : tx_(std::move(tx)), start_(std::chrono::steady_clock::now()) {
    tx_.SetTag("component", "fgw");
  }
  void End(const Error& err) override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    tx_.SetData("result", err ? "\"error\"" : "\"ok\"");
    tx_.SetData("duration_ms", std::to_string(ms));
    tx_.Finish(err ? "internal_error" : "ok");
  }

 private:
  reporter::Transaction tx_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

void InstallGatewayReporting() {
  fgw::SetReportingInit([](const fgw::EnvConfig& cfg) -> Result<fgw::Reporting> {
    reporter::ClientOptions opts;
    opts.dsn = cfg.SentryDsn;
    opts.enable_tracing = cfg.SentryTracingEnabled;
    opts.traces_sample_rate = cfg.SentryTracesSampleRate;
    std::shared_ptr<reporter::Client> client;
    if (Error err = reporter::Client::New(opts, &client)) return err;
    client->SetTag("component", "fgw");
    // From now on fault capture and the final flush use the gateway's client;
    // the log sink keeps the client it was attached with.
    reporter::SetCurrent(client);
    fgw::Reporting r;
    r.report_error = [client](const std::string& message) {
      client->CaptureException("error", message, reporter::CurrentFrames(2), true);
    };
    if (cfg.SentryTracingEnabled) {
      r.begin_trace = [client](std::string_view name) -> std::unique_ptr<fgw::Trace> {
        return std::make_unique<GatewayTrace>(client->StartTransaction(std::string(name), "fgw.writer"));
      };
    }
    return r;
  });
}

}  // namespace evr::eventrelay
