// A thread running a GMainLoop on its own GMainContext, for the in-process stand-ins (HTTP
// server, D-Bus services) so they answer while the test thread blocks.
#pragma once

#include <glib.h>

#include <functional>
#include <thread>

namespace zelvane::e2e {

class LoopThread {
 public:
  LoopThread();
  ~LoopThread();  // quits the loop and joins
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  GMainContext* context() const { return context_; }
  // Runs fn on the loop thread and waits for it to return.
  void run_sync(const std::function<void()>& fn);
  // Queues fn on the loop thread.
  void post(std::function<void()> fn);

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace zelvane::e2e
