/*
 * Wraps a payload in the request envelope, posts it and turns the HTTP status into an Error. Send
 * passes each post through the circuit breaker until FinalAttempt sets final_, after which bodies
 * go straight to Post. Stopping and FinalAttempt hand their deadlines to the HTTP client, which is
 * shared by the sending threads.
 */
#include "api/correlation.h"

#include <fmt/format.h>

#include "core/json.h"
#include "logger/logger.h"

namespace evr::api {

// Post attaches these as causes, so callers can test with Is() whatever the message text. Of the
// three, only ErrClient is of kind kRefused.
const Error ErrServer = Error::Fixed("server error");
const Error ErrClient = Error::Fixed("client error", ErrorKind::kRefused);
const Error ErrRedirectForbidden = Error::Fixed("redirects are forbidden");

std::string Request::Encode() const {
  JSONWriter w;
  w.BeginObject();
  w.Key("rpm_ver");
  w.String(rpm_ver);
  if (!method.empty()) {
    w.Key("method");
    w.String(method);
  }
  w.Key("payload");
  if (payload.empty()) {
    w.Null();
  } else {
    // The payload is JSON already and goes in as it stands; String would turn it into a quoted
    // string.
    w.Raw(payload);
  }
  w.Key("ver");
  w.String(ver);
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

// url_ is built from the member base_url_, since the parameter has been moved from by then;
// base_url_ must therefore stay declared before url_.
CorrelationAPI::CorrelationAPI(std::shared_ptr<http::HttpClient> client, std::string base_url, std::string agent_version,
                               Clock& clock)
    : agent_version_(std::move(agent_version)),
      client_(std::move(client)),
      base_url_(std::move(base_url)),
      url_(base_url_ + kSendMessagePath),
      cb_(kBreakerName, clock) {}

std::unique_ptr<CorrelationAPI> NewCorrelationAPI(std::shared_ptr<http::HttpClient> client, std::string base_url,
                                                  std::string agent_version, Clock& clock) {
  return std::make_unique<CorrelationAPI>(std::move(client), std::move(base_url), std::move(agent_version), clock);
}

Request CorrelationAPI::PrepareCGroupRequest(const Method& method, std::string_view payload_json) const {
  return Request{agent_version_, method, std::string(payload_json), kProtocolVersion};
}

Error CorrelationAPI::Send(const Method& method, std::string_view payload_json) {
  const std::string body = PrepareCGroupRequest(method, payload_json).Encode();
  if (final_.load()) return Post(body);
  return cb_.Execute([&] { return Post(body); });
}

void CorrelationAPI::Stopping(Deadline deadline) { client_->CutShort(deadline); }

void CorrelationAPI::FinalAttempt(Deadline deadline) {
  // Rounds up, so 300 ms left is logged as 1s, not 0s.
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  logger::S().Infof("final submission to the correlation service: one attempt each, within {}s", left.count());
  final_.store(true);
  client_->EndBy(deadline);
}

Error CorrelationAPI::Post(const std::string& body) {
  auto resp = client_->Post(url_, body, "application/json");
  if (!resp.ok()) return resp.error();
  const long code = resp->status;
  // The HTTP client follows ordinary redirects itself, so a 302 normally doesn't show up here, but
  // a 300 does.
  if (code >= 300 && code <= 399) {
    return Error::WithCause(fmt::format("got redirect, but they are forbidden: {}", ErrRedirectForbidden),
                            ErrRedirectForbidden);
  }
  if (code >= 400 && code <= 499) {
    return Error::WithCause(fmt::format("error response: {} with code {}, body: {}", ErrClient, code, resp->body),
                            ErrClient);
  }
  if (code >= 500) {
    return Error::WithCause(fmt::format("error response: {} with code {}, body {}", ErrServer, code, resp->body),
                            ErrServer);
  }
  // Codes below 300 end here, so 204 succeeds just like 200.
  return {};
}

}  // namespace evr::api
