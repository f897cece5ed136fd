// TaskGroup: long-running tasks on threads of their own. Wait joins them all
// and returns the first error any returned; one failing does not cancel the
// others. Go and Wait are called from the owning thread only.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace evr {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();  // joins whatever is still running

  void Go(std::function<Error()> task);
  Error Wait();

 private:
  std::vector<std::thread> threads_;
  Mutex mu_;
  Error first_ EVR_GUARDED_BY(mu_);
};

}  // namespace evr
