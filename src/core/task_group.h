// TaskGroup: long-running tasks on threads of their own. Wait joins them all
// and returns the first error any returned; one failing does not cancel the
// others. Go and Wait are called from the owning thread only.
//
// ThreadSet: short jobs started one by one (a report's sending, a
// connection), each on a thread of its own under fault capture, joined as
// they end (Reap) or all at once (Join). Safe from any thread.
//
// A job whose body faults is marked ended before fault capture sees the
// fault: its body is over whatever the handler does, and a Reap elsewhere
// takes it (waiting, if need be, for the handler). A handler that returns
// does not make the fault harmless: as for any task, the fault then goes on
// out of the job's thread and ends the process (std::terminate, with the
// fault's type and text on standard error).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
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

class ThreadSet {
 public:
  // How a thread is started: std::thread unless given. Tests hand in one
  // that fails the way the system can (std::system_error, out of threads).
  using Starter = std::function<std::thread(std::function<void()>)>;

  explicit ThreadSet(Starter start = nullptr) : start_(std::move(start)) {}
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { Join(); }

  // Starts body on a new thread, under fault capture. Throws std::system_error
  // when the thread cannot be started; body has then not run.
  void Go(std::function<void()> body);
  // Joins the threads whose body has ended; the others run on.
  void Reap();
  // Joins every thread started so far.
  void Join();

  // Jobs started and not joined yet.
  size_t Held() const;
  // Of the held jobs, those whose body has neither returned nor faulted yet.
  size_t Running() const;

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  const Starter start_;
  mutable Mutex mu_;
  std::list<Job> jobs_ EVR_GUARDED_BY(mu_);
};

}  // namespace evr
