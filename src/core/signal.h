// One-shot broadcast signals: raised once, never reset. Any thread may raise,
// test or wait; waits on a raised signal return at once.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>

#include "core/mutex.h"

namespace evr {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal; a second call is a no-op. Returns whether this call raised it.
  bool Raise();
  bool Raised() const;
  void Wait() const;
  // Waits at most d; returns whether the signal is raised.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Calls fn once when the signal is raised (at once, on this thread, when it
  // already is). The returned handle unsubscribes when destroyed. fn runs on the
  // raising thread while no lock of this signal is held.
  class Subscription;
  [[nodiscard]] std::unique_ptr<Subscription> OnRaise(std::function<void()> fn) const;

  // Waits until any of the signals is raised; returns the index of one that is.
  static size_t WaitAny(std::initializer_list<const Signal*> signals);

 private:
  struct Watcher {
    std::function<void()> fn;
  };
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool raised_ EVR_GUARDED_BY(mu_) = false;
  mutable std::list<std::shared_ptr<Watcher>> watchers_ EVR_GUARDED_BY(mu_);
};

class Signal::Subscription {
 public:
  ~Subscription();

 private:
  friend class Signal;
  const Signal* sig_ = nullptr;
  std::shared_ptr<Watcher> w_;
};

// Raises the wrapped signal at most once through a plain callable; used for
// the ready signals that either a task or the main routine may raise.
class OnceRaiser {
 public:
  explicit OnceRaiser(Signal& s) : s_(&s) {}
  void operator()() const { s_->Raise(); }

 private:
  Signal* s_;
};

}  // namespace evr
