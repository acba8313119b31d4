// Threads with a chosen stack size.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

#include "platform/result.h"

namespace zelvane::platform {

// Runs body on a new thread with a stack of stack_size bytes and waits for it.
// Fails with the reason when the thread cannot be started.
Status run_joined_thread(std::size_t stack_size, const std::function<void()>& body);

template <class T>
struct ThreadResult {
  Status spawn;  // whether the thread could be started
  // What build returned, or the text of what it threw.
  Result<T> value = Result<T>::failure("not run");
};

// Runs build on a thread of its own with a stack of stack_size bytes and hands
// back its value, or why there is none: the thread did not start, or build threw.
template <class T>
ThreadResult<T> build_on_thread(std::size_t stack_size, const std::function<T()>& build) {
  ThreadResult<T> result;
  result.spawn = run_joined_thread(stack_size, [&] {
    try {
      result.value = build();
    } catch (const std::exception& e) {
      result.value = Result<T>::failure(e.what());
    } catch (...) {
      result.value = Result<T>::failure("unknown exception");
    }
  });
  return result;
}

}  // namespace zelvane::platform
