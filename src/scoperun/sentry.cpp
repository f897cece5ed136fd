#include "scoperun/sentry.h"

#include <typeinfo>

#include "core/fault.h"
#include "core/json.h"
#include "reporter/reporter.h"

namespace evr::scoperun {

namespace {
constexpr auto kSendTimeout = std::chrono::seconds(5);

std::string JSONText(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}
}  // namespace

sentryLogging::sentryLogging(std::string dsn, bool enabled) : dsn_(std::move(dsn)), enabled_(enabled) {}

sentryLogging::~sentryLogging() = default;

Error sentryLogging::Init() {
  reporter::DSN parsed;
  return reporter::DSN::Parse(dsn_, &parsed);
}

bool sentryLogging::ClientStarted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return client_ != nullptr;
}

std::shared_ptr<reporter::Client> sentryLogging::client() {
  std::lock_guard<std::mutex> lock(mu_);
  if (client_ == nullptr && !init_err_) {
    reporter::ClientOptions opts;
    opts.dsn = dsn_;
    opts.synchronous = true;
    opts.send_timeout = kSendTimeout;
    std::shared_ptr<reporter::Client> c;
    init_err_ = reporter::Client::New(std::move(opts), &c);
    if (!init_err_) {
      client_ = std::move(c);
      reporter::SetCurrent(client_);
    }
  }
  return client_;
}

void sentryLogging::Report(const std::string& message, const ContextMap& context) {
  auto c = client();
  if (c == nullptr) return;
  reporter::Event ev;
  ev.level = "error";
  ev.message = message;
  auto& members = ev.contexts[kWrapperContext];
  for (const auto& [k, v] : context) members.emplace_back(k, JSONText(v));
  c->CaptureEvent(std::move(ev));
}

void sentryLogging::Catch(const Error& err) {
  if (!enabled_ || !err) return;
  Report(err.Message(), ContextMap{{kWrapperVersionKey, reporter::kBuildVersion}});
}

void sentryLogging::CatchWithContext(const std::string& message, const ContextMap* context) {
  if (!enabled_ || context == nullptr) return;
  ContextMap ctx = *context;
  ctx[kWrapperVersionKey] = reporter::kBuildVersion;
  Report(message, ctx);
}

void sentryLogging::CatchPanic(std::exception_ptr fault) {
  if (!enabled_ || !fault) return;
  auto c = client();
  if (c == nullptr) return;
  std::string type = "fault", value = "unknown fault";
  std::vector<reporter::Frame> frames;
  try {
    std::rethrow_exception(fault);
  } catch (const Fault& f) {
    type = "evr::Fault";
    value = f.what();
    frames = reporter::ParseStackText(f.Stack());
  } catch (const std::exception& e) {
    type = typeid(e).name();
    value = e.what();
  } catch (...) {
  }
  if (frames.empty()) frames = reporter::CurrentFrames(1);
  c->CaptureException(type, value, std::move(frames), /*handled=*/false);
}

}  // namespace evr::scoperun
