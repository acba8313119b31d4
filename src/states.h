// Shared states registered at start-up, before any thread that reads them
// exists; each guards its own data.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvane {

// A downloaded, verified update waiting to be installed.
struct PendingUpdate {
  std::string version;
  std::vector<std::uint8_t> bytes;
};

// The update cycle's state. The two mutexes are never held together.
class Updates {
 public:
  // The current status as its JSON text; unset reads as idle.
  std::string status_json() const {
    std::lock_guard lock(status_mutex_);
    return status_json_.value_or(R"({"status":"idle"})");
  }
  void set_status_json(std::string text) {
    std::lock_guard lock(status_mutex_);
    status_json_ = std::move(text);
  }
  bool has_pending() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.has_value();
  }
  std::optional<PendingUpdate> take_pending() {
    std::lock_guard lock(pending_mutex_);
    return std::exchange(pending_, std::nullopt);
  }
  void set_pending(PendingUpdate update) {
    std::lock_guard lock(pending_mutex_);
    pending_ = std::move(update);
  }

  std::atomic<bool> check_in_progress{false};

 private:
  mutable std::mutex pending_mutex_;
  std::optional<PendingUpdate> pending_;
  mutable std::mutex status_mutex_;
  std::optional<std::string> status_json_;
};

// Held in place of a screen-share backend; nothing reads it.
struct NoShare {};

// The path of the last download that finished successfully.
class Downloads {
 public:
  std::optional<std::filesystem::path> last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }
  void set_last(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    last_ = std::move(path);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> last_;
};

}  // namespace zelvane
