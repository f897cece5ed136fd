// Carries encoded envelopes to the error-reporting service over HTTP(S):
// synchronously in the caller's thread, or through a bounded queue to one
// sender thread that starts with the first queued envelope. It keeps the
// rate limits the service answers with and drops what they cover instead of
// sending it. Creating one does no I/O, loads no HTTP library and starts no
// thread. Safe for concurrent use from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/mutex.h"
#include "reporter/ratelimit.h"

namespace evr::http {
class HttpClient;
}

namespace evr::reporter {

struct TransportOptions {
  std::string url;          // the project's envelope URL
  std::string auth_header;  // "X-Sentry-Auth: ..."
  // Synchronous: each Submit sends at once in the caller's thread.
  bool synchronous = false;
  Duration send_timeout = std::chrono::seconds(5);
  std::string ca_file;      // "" for the system's authorities
  size_t queue_size = 100;  // asynchronous only; a full queue drops
  Clock* clock = nullptr;   // of the rate limits; nullptr: the system clock
};

struct TransportStats {
  uint64_t sent = 0;          // answered with 2xx
  uint64_t failed = 0;        // transport failure or another status
  uint64_t rate_limited = 0;  // dropped because of a rate limit
  uint64_t queue_full = 0;    // dropped because the queue was full
};

class Transport {
 public:
  explicit Transport(TransportOptions opts);
  ~Transport();  // Close
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Whether an item of category is rate limited now; such an item is counted
  // as dropped. Lets callers skip encoding what would not be sent.
  bool DropIfLimited(const char* category);
  // Sends (synchronous) or queues the envelope; false when it was dropped
  // (rate limit, full queue, closed) or, sent synchronously, not accepted.
  bool Submit(std::string envelope, const char* category);
  // Waits up to timeout until everything queued so far has been dealt with;
  // returns whether that happened in time.
  bool Flush(Duration timeout);
  // Stops the sender thread; sends in progress are cut short, queued ones
  // dropped. Later submits send nothing.
  void Close();

  TransportStats Stats() const;

 private:
  bool SendNow(const std::string& envelope, const char* category);
  void SenderLoop();
  SysTime Now() const;
  // The HTTP client, made on the first send (the HTTP library is loaded then).
  http::HttpClient& Http();

  // Constant after construction.
  const TransportOptions opts_;

  std::atomic<bool> abort_{false};  // cuts transfers in progress short
  std::once_flag http_once_;
  std::unique_ptr<http::HttpClient> http_;  // set once, by Http()

  mutable Mutex mu_;
  CondVar wake_;  // wakes the sender
  CondVar idle_;  // wakes Flush
  std::deque<std::pair<std::string, const char*>> queue_ EVR_GUARDED_BY(mu_);
  size_t pending_ EVR_GUARDED_BY(mu_) = 0;  // queued + being sent
  bool stopping_ EVR_GUARDED_BY(mu_) = false;
  std::thread sender_ EVR_GUARDED_BY(mu_);
  RateLimits limits_ EVR_GUARDED_BY(mu_);
  TransportStats stats_ EVR_GUARDED_BY(mu_);
};

}  // namespace evr::reporter
