/*
 * Runs work on separate threads and joins it. TaskGroup keeps the first error under its mutex,
 * while ThreadSet pairs each thread with a shared flag that is set when the body ends. Reap and
 * Join take jobs off the list under the lock but join them after releasing it, so Go and the
 * counts are not held up by a slow thread.
 */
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
  std::function<void()> run = [body = std::move(body), done] {
    try {
      body();
    } catch (...) {
      done->store(true);
      // Ends the process, or rethrows once the handler has returned: out of
      // the thread, std::terminate.
      CaptureFault(std::current_exception());
    }
    done->store(true);
  };
  MutexLock lk(mu_);
  // The thread is started before push_back runs, so a failed start throws and leaves no job
  // behind.
  jobs_.push_back(Job{start_ ? start_(std::move(run)) : std::thread(std::move(run)), done});
}

void ThreadSet::Reap() {
  std::list<Job> ended;
  {
    MutexLock lk(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->done->load()) {
        // The iterator moves on before the splice puts its node into the other list.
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

size_t ThreadSet::Held() const {
  MutexLock lk(mu_);
  return jobs_.size();
}

size_t ThreadSet::Running() const {
  MutexLock lk(mu_);
  size_t n = 0;
  for (const auto& j : jobs_) n += j.done->load() ? 0 : 1;
  return n;
}

}  // namespace evr
