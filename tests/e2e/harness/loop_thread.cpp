/*
 * Runs a private GMainContext on its own thread: the constructor waits until that context is the
 * thread's default, post hands a heap-held copy of fn to g_main_context_invoke_full, which deletes
 * it after one run, and run_sync waits on a promise for that run.
 */
#include "tests/e2e/harness/loop_thread.h"

#include <future>

namespace zelvane::e2e {

LoopThread::LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    g_main_context_push_thread_default(context_);
    started.set_value();
    g_main_loop_run(loop_);
    // Let pending callbacks (closing sockets) finish.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
  ready.wait();
}

LoopThread::~LoopThread() {
  // The quit is posted so it runs on the loop thread; after the loop stops, the thread still
  // drains pending sources before join returns and the context is released.
  post([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void LoopThread::post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void LoopThread::run_sync(const std::function<void()>& fn) {
  if (g_main_context_is_owner(context_)) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post([&] {
    fn();
    done.set_value();
  });
  finished.wait();
}

}  // namespace zelvane::e2e
