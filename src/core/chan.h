// Chan<T>: a bounded, closable queue between threads (any number of producers
// and consumers). What each put does when the queue is full:
//   TryPush  - never waits; drops the item and counts it in Dropped().
//   Push     - waits for room; fails only when the queue is closed.
//   PushFor  - waits for room at most the given time.
// Pop waits for an item and returns nullopt once the queue is closed and empty.
// Close wakes every waiter; items already queued can still be popped.
//
// A consumer that serves several queues attaches one Notifier to all of them
// and waits on it (one condition, no polling): every push and close bumps it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace evr {

// A wake-up counter shared by the queues a consumer waits on.
class Notifier {
 public:
  uint64_t Seq() const { return seq_.load(std::memory_order_acquire); }
  // Waits until the counter moves past seen.
  void Wait(uint64_t seen) {
    std::unique_lock lk(mu_);
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    cv_.wait(lk, [&] { return seq_.load(std::memory_order_acquire) != seen; });
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  void Notify() {
    seq_.fetch_add(1, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
  }

 private:
  std::atomic<uint64_t> seq_{0};
  std::atomic<int> waiting_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

enum class PushResult { kOk, kClosed, kTimeout, kFull };

template <class T>
class Chan {
 public:
  // capacity must be at least 1.
  explicit Chan(size_t capacity) : buf_(capacity < 1 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Attach before any producer or consumer runs.
  void SetNotifier(std::shared_ptr<Notifier> n) { notifier_ = std::move(n); }

  bool TryPush(T v) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      if (closed_ || count_ == buf_.size()) {
        if (!closed_) dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      wake = PutLocked(std::move(v));
    }
    Wake(wake);
    return true;
  }

  bool Push(T v) {
    bool wake;
    {
      std::unique_lock lk(mu_);
      ++push_waiters_;
      not_full_.wait(lk, [&] { return closed_ || count_ < buf_.size(); });
      --push_waiters_;
      if (closed_) return false;
      wake = PutLocked(std::move(v));
    }
    Wake(wake);
    return true;
  }

  PushResult PushFor(T v, std::chrono::nanoseconds d) {
    bool wake;
    {
      std::unique_lock lk(mu_);
      ++push_waiters_;
      bool ready = not_full_.wait_for(lk, d, [&] { return closed_ || count_ < buf_.size(); });
      --push_waiters_;
      if (closed_) return PushResult::kClosed;
      if (!ready) return PushResult::kTimeout;
      wake = PutLocked(std::move(v));
    }
    Wake(wake);
    return PushResult::kOk;
  }

  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    ++pop_waiters_;
    not_empty_.wait(lk, [&] { return closed_ || count_ > 0; });
    --pop_waiters_;
    if (count_ == 0) return std::nullopt;
    return TakeLocked(lk);
  }

  std::optional<T> PopFor(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu_);
    ++pop_waiters_;
    not_empty_.wait_for(lk, d, [&] { return closed_ || count_ > 0; });
    --pop_waiters_;
    if (count_ == 0) return std::nullopt;
    return TakeLocked(lk);
  }

  std::optional<T> TryPop() {
    std::unique_lock lk(mu_);
    if (count_ == 0) return std::nullopt;
    return TakeLocked(lk);
  }

  // Moves up to max queued items to out without waiting; returns how many.
  size_t PopMany(std::vector<T>& out, size_t max) {
    size_t n = 0;
    bool wake_producers = false;
    {
      std::lock_guard lk(mu_);
      while (count_ > 0 && n < max) {
        out.push_back(std::move(buf_[head_]));
        head_ = (head_ + 1) % buf_.size();
        --count_;
        ++n;
      }
      wake_producers = n > 0 && push_waiters_ > 0;
    }
    if (wake_producers) not_full_.notify_all();
    return n;
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    if (notifier_) notifier_->Notify();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Closed and nothing left to pop.
  bool Drained() const {
    std::lock_guard lk(mu_);
    return closed_ && count_ == 0;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  size_t Capacity() const { return buf_.size(); }
  // Items refused by TryPush because the queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Returns whether a consumer waits in Pop.
  bool PutLocked(T&& v) {
    size_t tail = head_ + count_;
    if (tail >= buf_.size()) tail -= buf_.size();
    buf_[tail] = std::move(v);
    ++count_;
    return pop_waiters_ > 0;
  }
  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lk) {
    std::optional<T> v(std::move(buf_[head_]));
    head_ = (head_ + 1) % buf_.size();
    --count_;
    bool wake = push_waiters_ > 0;
    lk.unlock();
    if (wake) not_full_.notify_one();
    return v;
  }
  void Wake(bool pop_waiter) {
    if (pop_waiter) not_empty_.notify_one();
    if (notifier_) notifier_->Notify();
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<T> buf_;        // guarded by mu_
  size_t head_ = 0;           // guarded by mu_
  size_t count_ = 0;          // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  int push_waiters_ = 0;      // guarded by mu_
  int pop_waiters_ = 0;       // guarded by mu_
  std::atomic<uint64_t> dropped_{0};
  std::shared_ptr<Notifier> notifier_;  // constant after set-up
};

}  // namespace evr
