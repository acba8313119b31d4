#pragma once

#include <chrono>
#include <thread>

namespace zelvane::e2e {

// Polls cond until it returns true or timeout passes; returns the last result.
template <class Cond>
bool wait_until(Cond&& cond, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace zelvane::e2e
