// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with
// the capability annotations clang's thread-safety analysis reads, so that
// "guarded by mu_" is checked by the compiler (-Wthread-safety in clang
// builds) rather than only stated. Members a mutex guards are declared
// EVR_GUARDED_BY(mu_); functions that expect it held, EVR_REQUIRES(mu_).
// Condition waits take the mutex explicitly and are written as loops over the
// condition (a predicate lambda would be analysed as a function of its own,
// without the lock). All of it is safe from any thread, as the standard types.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define EVR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define EVR_THREAD_ANNOTATION(x)
#endif

#define EVR_CAPABILITY(x) EVR_THREAD_ANNOTATION(capability(x))
#define EVR_SCOPED_CAPABILITY EVR_THREAD_ANNOTATION(scoped_lockable)
#define EVR_GUARDED_BY(x) EVR_THREAD_ANNOTATION(guarded_by(x))
#define EVR_PT_GUARDED_BY(x) EVR_THREAD_ANNOTATION(pt_guarded_by(x))
#define EVR_REQUIRES(...) EVR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EVR_ACQUIRE(...) EVR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define EVR_RELEASE(...) EVR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EVR_TRY_ACQUIRE(...) EVR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EVR_EXCLUDES(...) EVR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define EVR_NO_THREAD_SAFETY_ANALYSIS EVR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace evr {

class CondVar;

class EVR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() EVR_ACQUIRE() { mu_.lock(); }
  void unlock() EVR_RELEASE() { mu_.unlock(); }
  bool try_lock() EVR_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds mu from construction to destruction; Unlock and Lock drop and take it
// again within the scope (a loop that works without the lock between turns).
class EVR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) EVR_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() EVR_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() EVR_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() EVR_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

class CondVar {
 public:
  // Releases mu while waiting for a notification (or a spurious wake-up) and
  // holds it again on return.
  void Wait(Mutex& mu) EVR_REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // The same, up to deadline; returns false when the deadline has passed.
  template <class Clock, class Dur>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> deadline) EVR_REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    return woken;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// The deadline d from now on the monotonic clock, for WaitUntil loops; a
// duration too long to add saturates at the clock's end.
inline std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds d) {
  const auto now = std::chrono::steady_clock::now();
  if (d > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace evr
