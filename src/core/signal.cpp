#include "core/signal.h"

#include <vector>

namespace evr {

bool Signal::Raise() {
  std::list<std::shared_ptr<Watcher>> watchers;
  {
    std::lock_guard lk(mu_);
    if (raised_) return false;
    raised_ = true;
    watchers.swap(watchers_);
  }
  cv_.notify_all();
  for (auto& w : watchers) w->fn();
  return true;
}

bool Signal::Raised() const {
  std::lock_guard lk(mu_);
  return raised_;
}

void Signal::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return raised_; });
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return raised_; });
}

std::unique_ptr<Signal::Subscription> Signal::OnRaise(std::function<void()> fn) const {
  auto sub = std::unique_ptr<Subscription>(new Subscription());
  sub->sig_ = this;
  {
    std::unique_lock lk(mu_);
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
  std::lock_guard lk(sig_->mu_);
  sig_->watchers_.remove(w_);
}

size_t Signal::WaitAny(std::initializer_list<const Signal*> signals) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto shared = std::make_shared<Shared>();
  std::vector<std::unique_ptr<Subscription>> subs;
  subs.reserve(signals.size());
  for (const Signal* s : signals) {
    subs.push_back(s->OnRaise([shared] {
      {
        std::lock_guard lk(shared->mu);
        shared->fired = true;
      }
      shared->cv.notify_all();
    }));
  }
  {
    std::unique_lock lk(shared->mu);
    shared->cv.wait(lk, [&] { return shared->fired; });
  }
  size_t i = 0;
  for (const Signal* s : signals) {
    if (s->Raised()) return i;
    ++i;
  }
  return 0;
}

}  // namespace evr
