// A small fixed pool of worker threads for work that must not hold up the event
// loop: the asynchronous page commands and the update checks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvane::platform {

class TaskRunner {
 public:
  // Starts `threads` workers (at least one).
  explicit TaskRunner(std::size_t threads);
  // Lets the workers finish every task queued so far, then joins them.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // The process-wide runner, started on first use. It is never torn down, so a
  // task still running at exit cannot hold the process up.
  static TaskRunner& shared();

  // Queues `task` and returns at once; tasks start in the order queued. An
  // exception thrown by a detached task is dropped.
  void spawn(std::function<void()> task);

  // Runs `task` on the pool and returns once it has completed, rethrowing what
  // it threw. Called from one of this pool's own workers, it runs inline so that
  // a full pool cannot wait on itself.
  void run_blocking(std::function<void()> task);

  std::size_t size() const { return workers_.size(); }

 private:
  void work();
  bool on_worker() const;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace zelvane::platform
