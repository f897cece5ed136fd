#include "core/task_group.h"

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

}  // namespace evr
