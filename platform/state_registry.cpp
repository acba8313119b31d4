/*
 * Keeps one type-erased shared state per type in a mutex-guarded map. put refuses a second entry
 * for a type, get hands out a raw pointer that the map keeps owning, and take empties the map in
 * one step.
 */
#include "platform/state_registry.h"

#include <cxxabi.h>

#include <cstdlib>

namespace zelvane::platform::detail {

bool StateRegistry::put(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  return entries_.emplace(type, std::move(value)).second;
}

void* StateRegistry::get(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(type);
  return it == entries_.end() ? nullptr : it->second.get();
}

std::map<std::type_index, std::shared_ptr<void>> StateRegistry::take() {
  std::lock_guard lock(mutex_);
  // Every entry goes to the caller at once under the lock, so the states' last owners are then
  // outside the registry.
  return std::move(entries_);
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails; freeing a null result is a no-op.
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace zelvane::platform::detail
