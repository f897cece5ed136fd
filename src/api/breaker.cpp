/*
 * Watches the outcome of calls and refuses further ones while failures persist. Execute takes the
 * lock twice, first to admit and count the call, then to record its result, and runs the call in
 * between without it. No timer exists: an open state that has run out is noticed only when a
 * method asks StateLocked. Each change of state goes through ToState, which starts a new
 * generation with zero counts.
 */
#include "api/breaker.h"

namespace evr::api {

const Error ErrOpenState = Error::Fixed("circuit breaker is open");
const Error ErrTooManyRequests = Error::Fixed("too many requests");

namespace {
constexpr uint32_t kTripAfter = 2;        // opens when consecutive failures exceed this
constexpr uint32_t kHalfOpenRequests = 1;  // trial calls let through when half-open
}  // namespace

CircuitBreaker::CircuitBreaker(std::string name, Clock& clock, Duration open_for)
    : name_(std::move(name)), clock_(clock), open_for_(open_for) {}

CircuitBreaker::State CircuitBreaker::StateLocked(SysTime now) {
  if (state_ == State::kOpen && now >= expiry_) ToState(State::kHalfOpen, now);
  return state_;
}

void CircuitBreaker::ToState(State s, SysTime now) {
  state_ = s;
  ++generation_;
  counts_ = Counts{};
  expiry_ = s == State::kOpen ? now + std::chrono::duration_cast<SysTime::duration>(open_for_) : SysTime{};
}

CircuitBreaker::State CircuitBreaker::CurrentState() {
  MutexLock lk(mu_);
  return StateLocked(clock_.Now());
}

CircuitBreaker::Counts CircuitBreaker::CurrentCounts() {
  MutexLock lk(mu_);
  // Asked first for its side effect: once the open time is over, the counts returned are the fresh
  // ones of the half-open state.
  StateLocked(clock_.Now());
  return counts_;
}

Error CircuitBreaker::Execute(const std::function<Error()>& fn) {
  uint64_t generation;
  {
    MutexLock lk(mu_);
    State s = StateLocked(clock_.Now());
    if (s == State::kOpen) return ErrOpenState;
    if (s == State::kHalfOpen && counts_.requests >= kHalfOpenRequests) return ErrTooManyRequests;
    // Counting before the call reserves the trial: a second caller in the half-open state finds 1
    // >= 1 and is refused while the first still runs.
    ++counts_.requests;
    generation = generation_;
  }

  Error err = fn();

  MutexLock lk(mu_);
  const SysTime now = clock_.Now();
  State s = StateLocked(now);
  // Two calls may start while closed in generation 0. If one opens the breaker, the generation
  // becomes 1 and the late result of the other is returned but not counted.
  if (generation != generation_) return err;  // the breaker moved on meanwhile
  if (!err) {
    ++counts_.total_successes;
    ++counts_.consecutive_successes;
    counts_.consecutive_failures = 0;
    if (s == State::kHalfOpen && counts_.consecutive_successes >= kHalfOpenRequests) ToState(State::kClosed, now);
  } else {
    ++counts_.total_failures;
    ++counts_.consecutive_failures;
    counts_.consecutive_successes = 0;
    if (s == State::kHalfOpen || counts_.consecutive_failures > kTripAfter) ToState(State::kOpen, now);
  }
  return err;
}

}  // namespace evr::api
