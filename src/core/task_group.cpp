#include "core/task_group.h"

#include "core/fault.h"

namespace evr {

TaskGroup::~TaskGroup() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void TaskGroup::Go(std::function<Error()> task) {
  threads_.emplace_back([this, task = std::move(task)] {
    Error err = task();
    if (err) {
      MutexLock lk(mu_);
      if (first_.ok()) first_ = err;
    }
  });
}

Error TaskGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  MutexLock lk(mu_);
  return first_;
}

void ThreadSet::Go(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  MutexLock lk(mu_);
  jobs_.push_back(Job{std::thread([body = std::move(body), done] {
                        // Marked ended on every way out, a fault's included,
                        // before fault capture sees the fault.
                        struct MarkDone {
                          std::atomic<bool>& done;
                          ~MarkDone() { done.store(true); }
                        } mark{*done};
                        RunGuarded(body);
                      }),
                      done});
}

void ThreadSet::Reap() {
  std::list<Job> ended;
  {
    MutexLock lk(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->done->load()) {
        ended.splice(ended.end(), jobs_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& j : ended) j.thread.join();
}

void ThreadSet::Join() {
  std::list<Job> all;
  {
    MutexLock lk(mu_);
    all.swap(jobs_);
  }
  for (auto& j : all) j.thread.join();
}

}  // namespace evr
