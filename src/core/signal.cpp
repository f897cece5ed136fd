/*
 * Implements a one-time broadcast on a flag, a condition variable and a list of callbacks, all
 * under one mutex. Raise sets the flag and takes the list in one locked step, so a callback is
 * either in that list or sees the flag in OnRaise and runs at once.
 */
#include "core/signal.h"

#include <vector>

namespace evr {

bool Signal::Raise() {
  std::list<std::shared_ptr<Watcher>> watchers;
  {
    MutexLock lk(mu_);
    if (raised_) return false;
    raised_ = true;
    watchers.swap(watchers_);
  }
  cv_.NotifyAll();
  // Runs unlocked, so a callback may use this signal or drop its own subscription without
  // deadlock.
  for (auto& w : watchers) w->fn();
  return true;
}

bool Signal::Raised() const {
  MutexLock lk(mu_);
  return raised_;
}

void Signal::Wait() const {
  MutexLock lk(mu_);
  while (!raised_) cv_.Wait(mu_);
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  const auto deadline = DeadlineAfter(d);
  MutexLock lk(mu_);
  while (!raised_) {
    // The raise may have landed just as the time ran out, so the flag decides.
    if (!cv_.WaitUntil(mu_, deadline)) return raised_;
  }
  return true;
}

std::unique_ptr<Signal::Subscription> Signal::OnRaise(std::function<void()> fn) const {
  auto sub = std::unique_ptr<Subscription>(new Subscription());
  sub->sig_ = this;
  {
    MutexLock lk(mu_);
    if (!raised_) {
      sub->w_ = std::make_shared<Watcher>(Watcher{std::move(fn)});
      watchers_.push_back(sub->w_);
      return sub;
    }
  }
  fn();
  return sub;
}

Signal::Subscription::~Subscription() {
  if (!w_ || !sig_) return;
  // Locks through a plain pointer, so the signal must outlive its subscriptions.
  MutexLock lk(sig_->mu_);
  sig_->watchers_.remove(w_);
}

size_t Signal::WaitAny(std::initializer_list<const Signal*> signals) {
  struct Shared {
    Mutex mu;
    CondVar cv;
    bool fired EVR_GUARDED_BY(mu) = false;
  };
  // Shared ownership keeps this state alive for a callback still running on a raising thread after
  // WaitAny has returned.
  auto shared = std::make_shared<Shared>();
  std::vector<std::unique_ptr<Subscription>> subs;
  subs.reserve(signals.size());
  for (const Signal* s : signals) {
    subs.push_back(s->OnRaise([shared] {
      {
        MutexLock lk(shared->mu);
        shared->fired = true;
      }
      shared->cv.NotifyAll();
    }));
  }
  {
    MutexLock lk(shared->mu);
    while (!shared->fired) shared->cv.Wait(shared->mu);
  }
  // Scans in list order, so the earliest listed raised signal wins, not necessarily the first one
  // raised.
  size_t i = 0;
  for (const Signal* s : signals) {
    if (s->Raised()) return i;
    ++i;
  }
  return 0;
}

}  // namespace evr
