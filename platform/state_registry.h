// The application's shared states, one per type, behind App::manage and App::state.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace zelvane::platform::detail {

class StateRegistry {
 public:
  // False when a state of that type exists; the new one is then dropped.
  bool put(std::type_index type, std::shared_ptr<void> value);
  void* get(std::type_index type) const;
  std::map<std::type_index, std::shared_ptr<void>> take();

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> entries_;
};

// The type's name as written in source, for messages.
std::string type_name(const std::type_info& type);

}  // namespace zelvane::platform::detail
