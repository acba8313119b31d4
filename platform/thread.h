// Threads with a chosen stack size.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace zelvane::platform {

// Runs body on a new thread with a stack of stack_size bytes and waits for it.
// Returns the error text when the thread cannot be started.
std::optional<std::string> run_joined_thread(std::size_t stack_size,
                                             const std::function<void()>& body);

template <class T>
struct ThreadResult {
  std::optional<T> value;
  std::optional<std::string> spawn_error;  // the thread could not be started
  std::optional<std::string> panic;        // the body threw
};

// Runs build on a thread of its own with a stack of stack_size bytes and hands
// back its value, or why there is none: the thread did not start, or build threw.
template <class T>
ThreadResult<T> build_on_thread(std::size_t stack_size, const std::function<T()>& build) {
  ThreadResult<T> result;
  result.spawn_error = run_joined_thread(stack_size, [&] {
    try {
      result.value.emplace(build());
    } catch (const std::exception& e) {
      result.panic = e.what();
    } catch (...) {
      result.panic = "unknown exception";
    }
  });
  return result;
}

}  // namespace zelvane::platform
