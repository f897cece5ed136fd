// The programs' one HTTP(S) client: a POST with a body, the answer read
// whole. It serves the correlation service's direct variant and the
// error-reporting transport. One client's transfers share a connection
// cache, TLS sessions and a DNS cache, so sequential posts reuse one
// connection. Proxy settings come from the environment (https_proxy,
// no_proxy, ...); peers are verified against the system trust store unless a
// CA file is given. Post is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace evr::http {

struct HttpResponse {
  long status = 0;
  std::string body;
  // Response headers by lower-case name (the last of a repeated one).
  std::map<std::string, std::string> headers;
};

struct HttpOptions {
  // Overall limit per request: connecting, sending, redirects and reading.
  Duration timeout = std::chrono::seconds(30);
  // PEM bundle to trust instead of the system store ("" for the system store).
  std::string ca_file{};
  // Redirects followed before giving up; 0 returns a redirect as the answer.
  long max_redirects = 10;
  // Sent as User-Agent when not empty.
  std::string user_agent{};
  // When set (and while it stays set), transfers in progress end at their
  // next progress report and fail; nullptr: never cut short.
  const std::atomic<bool>* abort = nullptr;
  // The most bytes of an answer (its headers and its body together) held in
  // memory: a larger answer fails the request (ErrAnswerTooLarge) as soon as
  // it passes the limit. The answers of the correlation service and of the
  // error-reporting service are small JSON; whoever answers (or sits in the
  // middle of a plain-http URL) must not grow the daemon by what it sends.
  size_t max_answer_bytes = kDefaultMaxAnswerBytes;
  static constexpr size_t kDefaultMaxAnswerBytes = 64 * 1024;
};

// A transfer ended by CutShort (the process is stopping).
extern const Error ErrCutShort;  // "transfer cut short: the daemon is stopping"
// A transfer not begun because the time it was given has passed.
extern const Error ErrNoTimeLeft;  // "no time left for the transfer before the stop"
// An answer longer than HttpOptions::max_answer_bytes.
extern const Error ErrAnswerTooLarge;  // "answer too large"

class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs body with the given Content-Type and further header lines ("Name:
  // value") and reads the whole answer. Transport failures are errors (a
  // timeout has the timeout kind); any HTTP status is a response.
  Result<HttpResponse> Post(const std::string& url, std::string_view body, std::string_view content_type,
                            const std::vector<std::string>& headers = {});

  // Ends the transfers in progress at their next progress report (within
  // about a second) with an error that is ErrCutShort, and makes every later
  // transfer end by deadline. Safe from any thread, also during a Post.
  void CutShort(std::chrono::steady_clock::time_point deadline);
  // Transfers from now on end by deadline; those in progress are left alone.
  void EndBy(std::chrono::steady_clock::time_point deadline);

  // Connections opened so far (each a TCP connect and, for https, a TLS handshake).
  uint64_t Connections() const { return connections_.load(std::memory_order_relaxed); }
  const HttpOptions& options() const { return opts_; }

 private:
  struct Share;
  const HttpOptions opts_;
  std::unique_ptr<Share> share_;
  std::atomic<uint64_t> connections_{0};
  // Raised by CutShort: a transfer begun under an earlier value is ended.
  std::atomic<uint64_t> cuts_{0};
  // Steady-clock nanoseconds by which every transfer must end; 0: none.
  std::atomic<int64_t> deadline_ns_{0};
};

}  // namespace evr::http
