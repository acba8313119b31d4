/*
 * Starts a pthread with an explicit stack size, runs the caller's function on it and joins it
 * before returning, so body outlives the thread that uses it.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>

namespace zelvane::platform {
namespace {

void* thread_main(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Status run_joined_thread(std::size_t stack_size, const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  if (rc == 0)
    rc = pthread_create(&thread, &attr, thread_main, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) return Status::failure(std::strerror(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace zelvane::platform
