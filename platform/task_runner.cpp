/*
 * Runs queued closures on a fixed set of worker threads that share one mutex-guarded deque and a
 * condition variable. spawn appends a task and wakes one worker, and run_blocking spawns a wrapper
 * and waits on a per-call flag. The destructor sets stopping_, wakes every worker and joins them
 * once the queue has drained.
 */
#include "platform/task_runner.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace zelvane::platform {

namespace {
// Enough for the four screen-share commands and an update check at once.
constexpr std::size_t kSharedThreads = 3;
}  // namespace

TaskRunner::TaskRunner(std::size_t threads) {
  // Zero workers would leave every spawned task with nothing to run it.
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

TaskRunner::~TaskRunner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

TaskRunner& TaskRunner::shared() {
  // Allocated and never deleted, so no static destructor ever joins these workers at exit.
  static auto* runner = new TaskRunner(kSharedThreads);
  return *runner;
}

void TaskRunner::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskRunner::run_blocking(std::function<void()> task) {
  if (on_worker()) {
    task();
    return;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  } done;
  // The task captures done and task by reference; the wait below keeps this frame alive until the
  // worker has set done under done.mutex.
  spawn([&done, &task] {
    std::exception_ptr error;
    try {
      task();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(done.mutex);
    done.error = error;
    done.done = true;
    done.cv.notify_one();
  });
  std::unique_lock lock(done.mutex);
  done.cv.wait(lock, [&] { return done.done; });
  if (done.error) std::rethrow_exception(done.error);
}

bool TaskRunner::on_worker() const {
  const auto self = std::this_thread::get_id();
  return std::ranges::any_of(workers_,
                             [self](const std::thread& worker) { return worker.get_id() == self; });
}

void TaskRunner::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Only an empty queue with stopping_ set ends a worker, so tasks queued before destruction
      // still run.
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A detached task has nobody to report to.
    }
  }
}

}  // namespace zelvane::platform
