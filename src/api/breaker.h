// Circuit breaker around the direct client's calls. Closed: calls pass; the
// third consecutive failure opens it. Open: calls fail at once for 60 s.
// Half-open: one trial call passes, others fail at once; its success closes
// the breaker with fresh counts, its failure opens it again.
// Safe from any thread; fn runs outside the breaker's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/error.h"

namespace evr::api {

extern const Error ErrOpenState;        // "circuit breaker is open"
extern const Error ErrTooManyRequests;  // "too many requests"

class CircuitBreaker {
 public:
  enum class State { kClosed, kHalfOpen, kOpen };
  struct Counts {
    uint32_t requests = 0;
    uint32_t total_successes = 0;
    uint32_t total_failures = 0;
    uint32_t consecutive_successes = 0;
    uint32_t consecutive_failures = 0;
  };

  explicit CircuitBreaker(std::string name, Clock& clock = SystemClock(),
                          Duration open_for = std::chrono::seconds(60));

  // Runs fn unless the breaker refuses; fn's error counts as a failure.
  Error Execute(const std::function<Error()>& fn);

  const std::string& Name() const { return name_; }
  State CurrentState();
  Counts CurrentCounts();

 private:
  // Moves an expired open state to half-open.
  State StateLocked(SysTime now) EVR_REQUIRES(mu_);
  void ToState(State s, SysTime now) EVR_REQUIRES(mu_);

  // constant after construction
  const std::string name_;
  Clock& clock_;
  const Duration open_for_;

  Mutex mu_;
  State state_ EVR_GUARDED_BY(mu_) = State::kClosed;
  uint64_t generation_ EVR_GUARDED_BY(mu_) = 0;
  Counts counts_ EVR_GUARDED_BY(mu_);
  SysTime expiry_ EVR_GUARDED_BY(mu_){};  // end of the open state
};

}  // namespace evr::api
