#include "platform/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zelvane::platform {
namespace {

// Turns the default main context, as the event loop does, until done.
template <class Done>
void run_loop_until(const Done& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

TEST(MainThread, QueriesRunThereAndPostsQueue) {
  set_main_thread();
  const std::thread::id main = std::this_thread::get_id();
  ASSERT_TRUE(on_main_thread());

  // On the main thread a query runs inline and a post waits for the loop.
  EXPECT_EQ(query_on_main([] { return std::this_thread::get_id(); }), main);
  bool posted = false;
  post_to_main([&posted] { posted = true; });
  EXPECT_FALSE(posted);
  run_loop_until([&] { return posted; });

  // Another thread is not the main one; its query and its post run on the loop.
  std::atomic<bool> other_on_main{true};
  std::atomic<bool> answered{false};
  std::atomic<int> posted_ran{0};  // 1: on the main thread, 2: elsewhere
  std::thread::id query_ran_on;
  std::thread other([&] {
    other_on_main = on_main_thread();
    query_ran_on = query_on_main([] { return std::this_thread::get_id(); });
    query_on_main([] {});  // a query without a value waits too
    answered = true;
    post_to_main([&] { posted_ran = on_main_thread() ? 1 : 2; });
  });
  run_loop_until([&] { return answered && posted_ran != 0; });
  other.join();
  EXPECT_FALSE(other_on_main);
  EXPECT_EQ(query_ran_on, main);
  EXPECT_EQ(posted_ran, 1);
}

TEST(MainThread, RunOnMainIsInlineThereAndQueuedElsewhere) {
  set_main_thread();
  // On the main thread it runs at once, ahead of what the loop holds.
  std::vector<int> order;
  post_to_main([&order] { order.push_back(2); });
  run_on_main([&order] { order.push_back(1); });
  EXPECT_EQ(order, std::vector<int>{1});
  run_loop_until([&] { return order.size() == 2; });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  std::atomic<int> ran{0};  // 1: on the main thread, 2: elsewhere
  std::thread other([&] { run_on_main([&] { ran = on_main_thread() ? 1 : 2; }); });
  other.join();
  EXPECT_EQ(ran, 0);  // the other thread did not wait for the loop
  run_loop_until([&] { return ran != 0; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace zelvane::platform
