// The one hand-off to the main thread, which runs the event loop and owns
// every window, web view and the tray. Other threads post to it, and wait
// only for queries.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelvane::platform {

// Makes the calling thread the main thread; the application builder calls it
// on the thread that initialises the toolkit, before the loop runs.
void set_main_thread();
// Whether the caller is the main thread.
bool on_main_thread();

// Queues fn on the main thread's loop and returns at once, from any thread
// (the main thread too: fn then runs on a later turn of the loop).
void post_to_main(std::function<void()> fn);

// Runs fn on the main thread without waiting for it: at once when called
// there (so before anything the loop has queued), else queued as post_to_main.
void run_on_main(std::function<void()> fn);

namespace detail {
void post_and_wait(const std::function<void()>& fn);
}

// Runs fn on the main thread and returns its result: inline when called
// there, else queued while the caller waits.
template <class F>
auto query_on_main(F&& fn) -> std::invoke_result_t<F&> {
  using T = std::invoke_result_t<F&>;
  if (on_main_thread()) return fn();
  if constexpr (std::is_void_v<T>) {
    detail::post_and_wait([&] { fn(); });
  } else {
    std::optional<T> out;
    detail::post_and_wait([&] { out.emplace(fn()); });
    return std::move(*out);
  }
}

}  // namespace zelvane::platform
