// The HTTPS client of the direct variant, on libcurl. One client is shared by
// every send: its connection cache, TLS sessions and DNS cache are shared
// between transfers, so sequential sends reuse one connection. Proxy
// settings come from the environment (https_proxy, no_proxy, ...); peers
// are verified against the system trust store unless a CA file is given.
// Post is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace evr::api {

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpOptions {
  // Overall limit per request: connecting, sending, redirects and reading.
  Duration timeout = std::chrono::seconds(30);
  // PEM bundle to trust instead of the system store ("" for the system store).
  std::string ca_file;
  // Redirects followed before giving up.
  long max_redirects = 10;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs body with the given Content-Type and reads the whole answer.
  // Transport failures are errors (a timeout has the timeout kind); any
  // HTTP status is a response.
  Result<HttpResponse> Post(const std::string& url, std::string_view body, std::string_view content_type);

  // Connections opened so far (each a TCP connect and, for https, a TLS handshake).
  uint64_t Connections() const { return connections_.load(std::memory_order_relaxed); }
  const HttpOptions& options() const { return opts_; }

 private:
  struct Share;
  const HttpOptions opts_;
  std::unique_ptr<Share> share_;
  std::atomic<uint64_t> connections_{0};
};

}  // namespace evr::api
