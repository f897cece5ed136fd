// The direct variant of the API client: each Send POSTs the request envelope
// to the correlation service over HTTPS, through a circuit breaker. Send is
// safe from several threads at once (shared HTTP client and breaker).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "api/breaker.h"
#include "http/http.h"
#include "api/sender.h"
#include "core/clock.h"

namespace evr::api {

extern const Error ErrServer;             // "server error"
extern const Error ErrClient;             // "client error"
extern const Error ErrRedirectForbidden;  // "redirects are forbidden"

inline constexpr char kProtocolVersion[] = "0.8";
inline constexpr char kSendMessagePath[] = "/api/send-message";
inline constexpr char kBreakerName[] = "CorrelationAPIBreaker";

// The envelope of a direct send.
struct Request {
  std::string rpm_ver;
  std::string method;   // left out of the JSON when empty
  std::string payload;  // the payload's JSON; "" stands for null
  std::string ver;

  // {"rpm_ver":..,"method":..,"payload":..,"ver":..} with HTML-safe
  // escaping, followed by one line feed.
  std::string Encode() const;
};

class CorrelationAPI : public Client {
 public:
  CorrelationAPI(std::shared_ptr<http::HttpClient> client, std::string base_url, std::string agent_version,
                 Clock& clock = SystemClock());

  Error Send(const Method& method, std::string_view payload_json) override;
  Error Start() override { return {}; }
  Error Stop() override { return {}; }
  // Cuts the transfers in progress short; later ones end by deadline.
  void Stopping(Deadline deadline) override;
  // Later transfers end by deadline and pass the breaker by: one attempt
  // each, which an open breaker would refuse.
  void FinalAttempt(Deadline deadline) override;

  // The envelope Send would build for the same arguments.
  Request PrepareCGroupRequest(const Method& method, std::string_view payload_json) const;

  const std::string& AgentVersion() const { return agent_version_; }
  const std::string& BaseURL() const { return base_url_; }
  http::HttpClient& Http() { return *client_; }
  CircuitBreaker& Breaker() { return cb_; }

 private:
  Error Post(const std::string& body);

  // constant after construction
  const std::string agent_version_;
  const std::shared_ptr<http::HttpClient> client_;
  const std::string base_url_;
  const std::string url_;
  CircuitBreaker cb_;
  std::atomic<bool> final_{false};
};

std::unique_ptr<CorrelationAPI> NewCorrelationAPI(std::shared_ptr<http::HttpClient> client, std::string base_url,
                                                  std::string agent_version, Clock& clock = SystemClock());

}  // namespace evr::api
