/*
 * Exercises TaskRunner, a fixed-size worker pool, through spawn for fire-and-forget tasks and
 * run_blocking, whose caller waits for the task's completion or exception. Several tests scope a
 * runner in a block, so its destructor, which must finish running and queued tasks, acts as the
 * barrier before the assertions. The shared() pool lives for the whole process and is never
 * destroyed here, so its test waits on a condition variable instead.
 */
#include "platform/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelvane::platform {
namespace {

TEST(TaskRunner, OneWorkerRunsTasksInTheOrderQueued) {
  // Written without a lock: with one worker only that thread pushes, and the runner's destructor
  // at the block's end waits for it before the reads below.
  std::vector<int> order;
  {
    TaskRunner runner(1);
    for (int i = 0; i < 100; ++i) runner.spawn([&order, i] { order.push_back(i); });
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(TaskRunner, RunBlockingReturnsAfterTheTaskCompletedOnAWorker) {
  TaskRunner runner(2);
  std::atomic<bool> done{false};
  std::thread::id ran_on;
  runner.run_blocking([&] {
    // The sleep makes an early return visible, because done would still be false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ran_on = std::this_thread::get_id();
    done = true;
  });
  EXPECT_TRUE(done);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(TaskRunner, RunBlockingRethrowsAndThePoolKeepsWorking) {
  TaskRunner runner(1);
  EXPECT_THROW(runner.run_blocking([] { throw std::runtime_error("check failed"); }),
               std::runtime_error);
  runner.spawn([] { throw std::runtime_error("detached"); });
  int value = 0;
  runner.run_blocking([&] { value = 7; });
  EXPECT_EQ(value, 7);
}

TEST(TaskRunner, RunBlockingFromAWorkerOfAFullPoolRunsInline) {
  TaskRunner runner(1);
  bool inner = false;
  // The only worker is busy running the outer task, so queuing the inner one would leave it
  // waiting on itself forever; it has to run inline on that worker.
  runner.run_blocking([&] { runner.run_blocking([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

TEST(TaskRunner, ManyTasksFromManyThreadsAllRunOnThePoolThreads) {
  std::atomic<int> count{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  {
    TaskRunner runner(3);
    std::vector<std::thread> producers;
    producers.reserve(4);
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        // Four producers times 2500 spawns give the 10000 checked below, all racing on one queue.
        for (int i = 0; i < 2500; ++i) {
          runner.spawn([&] {
            ++count;
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
          });
        }
      });
    }
    for (auto& t : producers) t.join();
  }
  EXPECT_EQ(count, 10000);
  EXPECT_LE(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(TaskRunner, ShutdownWaitsForRunningAndQueuedTasks) {
  std::atomic<int> finished{0};
  {
    TaskRunner runner(2);
    for (int i = 0; i < 6; ++i) {
      runner.spawn([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished, 6);
}

TEST(TaskRunner, SharedRunnerIsOneSmallPool) {
  TaskRunner& a = TaskRunner::shared();
  EXPECT_EQ(&a, &TaskRunner::shared());
  EXPECT_GE(a.size(), 2u);
  EXPECT_LE(a.size(), 4u);
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  a.spawn([&] {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; }));
}

}  // namespace
}  // namespace zelvane::platform
