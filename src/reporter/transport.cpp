/*
 * Both sending modes share one path: SendNow checks the rate limit, posts, learns new limits from
 * the answer and counts the outcome. Submit calls it directly or hands the envelope to SenderLoop
 * through the queue. The mutex guards queue, counters and limits but is never held during a post,
 * so other callers can go on meanwhile.
 */
#include "reporter/transport.h"

#include "core/version.h"
#include "http/http.h"
#include "reporter/dsn.h"

namespace evr::reporter {

Transport::Transport(TransportOptions opts) : opts_(std::move(opts)) {}

Transport::~Transport() { Close(); }

SysTime Transport::Now() const { return opts_.clock ? opts_.clock->Now() : SystemClock().Now(); }

http::HttpClient& Transport::Http() {
  std::call_once(http_once_, [this] {
    http::HttpOptions o;
    o.timeout = opts_.send_timeout;
    o.ca_file = opts_.ca_file;
    o.max_redirects = 0;  // a redirect is an answer like any other (a failure)
    o.user_agent = std::string(kSDKName) + "/" + kBuildVersion;
    o.abort = &abort_;
    http_ = std::make_unique<http::HttpClient>(std::move(o));
  });
  return *http_;
}

bool Transport::DropIfLimited(const char* category) {
  const SysTime now = Now();
  MutexLock lk(mu_);
  if (!RateLimited(limits_, category, now)) return false;
  ++stats_.rate_limited;
  return true;
}

bool Transport::Submit(std::string envelope, const char* category) {
  if (opts_.synchronous) return SendNow(envelope, category);
  {
    MutexLock lk(mu_);
    if (stopping_) return false;
    if (queue_.size() >= opts_.queue_size) {
      ++stats_.queue_full;
      return false;
    }
    // Only the pointer to the category is stored, so its text must stay valid until the envelope
    // has been sent or dropped.
    queue_.emplace_back(std::move(envelope), category);
    ++pending_;
    if (!sender_.joinable()) sender_ = std::thread([this] { SenderLoop(); });
  }
  wake_.NotifyOne();
  return true;
}

void Transport::SenderLoop() {
  MutexLock lk(mu_);
  for (;;) {
    while (!stopping_ && queue_.empty()) wake_.Wait(mu_);
    if (stopping_) return;
    auto item = std::move(queue_.front());
    queue_.pop_front();
    lk.Unlock();
    SendNow(item.first, item.second);
    lk.Lock();
    // Close may have zeroed the count while this send ran; decrementing it then would wrap the
    // unsigned value.
    if (pending_ > 0) --pending_;
    if (pending_ == 0) idle_.NotifyAll();
  }
}

bool Transport::Flush(Duration timeout) {
  const auto deadline = DeadlineAfter(timeout);
  MutexLock lk(mu_);
  while (pending_ != 0) {
    if (!idle_.WaitUntil(mu_, deadline)) return pending_ == 0;
  }
  return true;
}

void Transport::Close() {
  std::thread t;
  {
    MutexLock lk(mu_);
    stopping_ = true;
    abort_ = true;
    // Taken out under the lock but joined without it, since SenderLoop needs the lock to see
    // stopping_ and return.
    t = std::move(sender_);
    queue_.clear();
  }
  wake_.NotifyAll();
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // cannot join oneself; the loop ends on stopping
    } else {
      t.join();
    }
  }
  MutexLock lk(mu_);
  // Envelopes cleared from the queue never reach SenderLoop's decrement; without this reset a
  // waiting Flush would run into its timeout.
  pending_ = 0;
  idle_.NotifyAll();
}

TransportStats Transport::Stats() const {
  MutexLock lk(mu_);
  return stats_;
}

bool Transport::SendNow(const std::string& envelope, const char* category) {
  // Checked at sending time, so a limit learned while the envelope was queued still drops it.
  if (DropIfLimited(category)) return false;
  auto resp = Http().Post(opts_.url, envelope, "application/x-sentry-envelope", {opts_.auth_header});
  bool ok = false;
  if (resp.ok()) {
    auto header = [&](const char* name) {
      auto it = resp->headers.find(name);
      return it == resp->headers.end() ? std::string() : it->second;
    };
    const std::string retry_after = header("retry-after"), limits = header("x-sentry-rate-limits");
    const SysTime now = Now();
    ok = resp->status >= 200 && resp->status < 300;
    MutexLock lk(mu_);
    // Applied whatever the status, since a refusal such as 429 can carry limits too.
    ApplyRateLimitHeaders(resp->status, retry_after, limits, now, &limits_);
  }
  MutexLock lk(mu_);
  if (ok) {
    ++stats_.sent;
  } else {
    ++stats_.failed;
  }
  return ok;
}

}  // namespace evr::reporter
