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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/zeroed.h"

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
  explicit Chan(size_t capacity)
      : cap_(capacity < 1 ? 1 : capacity),
        slots_(cap_ < 2 ? 2 : cap_),
        cells_(slots_) {}
  ~Chan() {
    // Nothing else runs now: every claimed position holds a published item.
    const size_t end = enqueue_pos_.load(std::memory_order_acquire);
    for (size_t pos = dequeue_pos_.load(std::memory_order_acquire); pos != end; ++pos) {
      cells_[pos % slots_].value()->~T();
    }
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Attach before any producer or consumer runs.
  void SetNotifier(std::shared_ptr<Notifier> n) { notifier_ = std::move(n); }

  bool TryPush(T v) {
    if (closed_.load(std::memory_order_acquire)) return false;
    if (!Enqueue(v)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    WakeConsumers();
    return true;
  }

  bool Push(T v) {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return false;
      if (Enqueue(v)) {
        WakeConsumers();
        return true;
      }
      push_waiters_.fetch_add(1, std::memory_order_seq_cst);
      {
        std::unique_lock lk(mu_);
        not_full_.wait(lk, [&] { return closed_.load(std::memory_order_seq_cst) || HasRoom(); });
      }
      push_waiters_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  PushResult PushFor(T v, std::chrono::nanoseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return PushResult::kClosed;
      if (Enqueue(v)) {
        WakeConsumers();
        return PushResult::kOk;
      }
      push_waiters_.fetch_add(1, std::memory_order_seq_cst);
      bool ready;
      {
        std::unique_lock lk(mu_);
        ready = not_full_.wait_until(lk, deadline,
                                     [&] { return closed_.load(std::memory_order_seq_cst) || HasRoom(); });
      }
      push_waiters_.fetch_sub(1, std::memory_order_seq_cst);
      if (!ready) return PushResult::kTimeout;
    }
  }

  std::optional<T> Pop() { return PopUntil(nullptr); }

  std::optional<T> PopFor(std::chrono::nanoseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    return PopUntil(&deadline);
  }

  std::optional<T> TryPop() {
    std::optional<T> v = Dequeue();
    if (v) WakeProducers();
    return v;
  }

  // Moves up to max queued items to out without waiting; returns how many.
  size_t PopMany(std::vector<T>& out, size_t max) {
    size_t n = 0;
    while (n < max) {
      std::optional<T> v = Dequeue();
      if (!v) break;
      out.push_back(std::move(*v));
      ++n;
    }
    if (n > 0) WakeProducers();
    return n;
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_.exchange(true, std::memory_order_seq_cst)) return;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    if (notifier_) notifier_->Notify();
  }

  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Closed and nothing left to pop.
  bool Drained() const { return Closed() && Size() == 0; }
  size_t Size() const {
    size_t e = enqueue_pos_.load(std::memory_order_acquire);
    size_t d = dequeue_pos_.load(std::memory_order_acquire);
    return e > d ? e - d : 0;
  }
  size_t Capacity() const { return cap_; }
  // Items refused by TryPush because the queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // The slots form a bounded ring in which producers and consumers claim
  // positions with one compare-and-swap each, so a put and a take do not
  // contend on a lock; the mutex and conditions serve only threads that wait.
  //
  // A cell's sequence number is kept as its offset from the cell's index, so
  // that all-zero memory is the empty ring: the cells come zeroed (ZeroedArray)
  // and a queue's pages become resident only as the ring is used. An item
  // lives in its cell's storage from its put to its take.
  struct Cell {
    size_t lap;  // sequence number minus the cell's index
    alignas(T) unsigned char storage[sizeof(T)];
    T* value() { return std::launder(reinterpret_cast<T*>(storage)); }
  };
  static_assert(alignof(Cell) <= alignof(std::max_align_t), "cells come from a ZeroedArray");

  size_t LoadSeq(Cell& c, size_t index) const {
    return std::atomic_ref<size_t>(c.lap).load(std::memory_order_acquire) + index;
  }
  static void StoreSeq(Cell& c, size_t index, size_t seq) {
    std::atomic_ref<size_t>(c.lap).store(seq - index, std::memory_order_release);
  }

  bool HasRoom() const { return Size() < cap_; }
  bool HasItem() const { return Size() > 0; }

  bool Enqueue(T& v) {
    size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    for (;;) {
      const size_t index = pos % slots_;
      Cell& c = cells_[index];
      size_t seq = LoadSeq(c, index);
      intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      // A ring of one slot can't tell full from empty, so a queue of
      // capacity 1 runs on two slots and is bounded here.
      if (diff == 0 && slots_ != cap_ && pos - dequeue_pos_.load(std::memory_order_acquire) >= cap_) return false;
      if (diff == 0) {
        if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst)) {
          ::new (static_cast<void*>(c.storage)) T(std::move(v));
          StoreSeq(c, index, pos + 1);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = enqueue_pos_.load(std::memory_order_relaxed);
      }
    }
  }

  std::optional<T> Dequeue() {
    size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
    for (;;) {
      const size_t index = pos % slots_;
      Cell& c = cells_[index];
      size_t seq = LoadSeq(c, index);
      intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst)) {
          T* item = c.value();
          std::optional<T> v(std::move(*item));
          item->~T();
          StoreSeq(c, index, pos + slots_);
          return v;
        }
      } else if (diff < 0) {
        return std::nullopt;  // empty (or a put still being published)
      } else {
        pos = dequeue_pos_.load(std::memory_order_relaxed);
      }
    }
  }

  std::optional<T> PopUntil(const std::chrono::steady_clock::time_point* deadline) {
    for (;;) {
      if (std::optional<T> v = Dequeue()) {
        WakeProducers();
        return v;
      }
      if (closed_.load(std::memory_order_acquire) && !HasItem()) return std::nullopt;
      if (HasItem()) {
        // A put has claimed its slot but not yet published it.
        std::this_thread::yield();
        continue;
      }
      pop_waiters_.fetch_add(1, std::memory_order_seq_cst);
      bool ready = true;
      {
        std::unique_lock lk(mu_);
        auto pred = [&] { return closed_.load(std::memory_order_seq_cst) || HasItem(); };
        if (deadline) {
          ready = not_empty_.wait_until(lk, *deadline, pred);
        } else {
          not_empty_.wait(lk, pred);
        }
      }
      pop_waiters_.fetch_sub(1, std::memory_order_seq_cst);
      if (!ready) {
        std::optional<T> v = Dequeue();
        if (v) WakeProducers();
        return v;
      }
    }
  }

  void WakeConsumers() {
    if (pop_waiters_.load(std::memory_order_seq_cst) > 0) {
      { std::lock_guard lk(mu_); }
      not_empty_.notify_one();
    }
    if (notifier_) notifier_->Notify();
  }
  void WakeProducers() {
    if (push_waiters_.load(std::memory_order_seq_cst) > 0) {
      { std::lock_guard lk(mu_); }
      not_full_.notify_all();
    }
  }

  const size_t cap_;    // capacity as asked
  const size_t slots_;  // ring size: cap_, at least 2
  ZeroedArray<Cell> cells_;  // slots_ cells
  alignas(64) std::atomic<size_t> enqueue_pos_{0};
  alignas(64) std::atomic<size_t> dequeue_pos_{0};
  alignas(64) std::atomic<int> pop_waiters_{0};
  std::atomic<int> push_waiters_{0};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> dropped_{0};
  std::mutex mu_;  // only for waiting threads
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::shared_ptr<Notifier> notifier_;  // constant after set-up
};

}  // namespace evr
