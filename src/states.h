// Shared states registered at start-up, before any thread that reads them
// exists; each guards its own data.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/updater.h"

namespace zelvane {

// The update cycle's status, in the order of its variants.
struct UpdateIdle {
  bool operator==(const UpdateIdle&) const = default;
};
struct UpdateChecking {
  bool operator==(const UpdateChecking&) const = default;
};
struct UpdateDownloading {
  std::string version;
  std::optional<std::uint8_t> percent;  // none while no percentage is known
  bool operator==(const UpdateDownloading&) const = default;
};
struct UpdateReady {
  std::string version;
  std::optional<std::string> notes;
  bool operator==(const UpdateReady&) const = default;
};
struct UpdateUpToDate {
  bool operator==(const UpdateUpToDate&) const = default;
};
struct UpdateError {
  std::string message;
  bool operator==(const UpdateError&) const = default;
};
using UpdateStatus = std::variant<UpdateIdle, UpdateChecking, UpdateDownloading, UpdateReady,
                                  UpdateUpToDate, UpdateError>;

// A downloaded update whose signature has verified, waiting to be installed.
struct PendingUpdate {
  platform::Update update;
  platform::PackageBytes bytes;
};

// The update cycle's state. Each lock is held only to copy, replace or take
// its value, and never both at once.
class Updates {
 public:
  Updates() = default;
  // A test build waits less for a slow update host.
  explicit Updates(std::chrono::seconds deadline) : deadline(deadline) {}

  std::optional<UpdateStatus> status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
  }
  void set_status(UpdateStatus status) {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(status);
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

  // True while a check runs.
  std::atomic<bool> checking{false};
  // The longest a fetch from the update host may take.
  const std::chrono::seconds deadline = platform::kUpdateDeadline;

 private:
  mutable std::mutex pending_mutex_;
  std::optional<PendingUpdate> pending_;
  mutable std::mutex status_mutex_;
  std::optional<UpdateStatus> status_;
};

// Held in place of a screen-share backend; nothing reads it.
struct NoShare {};

// The path of the last download that finished successfully, and the paths
// chosen for downloads still in progress (taken until they end, though the web
// view writes elsewhere until then).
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
  std::set<std::filesystem::path> in_progress() const {
    std::lock_guard lock(mutex_);
    return in_progress_;
  }
  void begin(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    in_progress_.insert(std::move(path));
  }
  void end(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    in_progress_.erase(path);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> last_;
  std::set<std::filesystem::path> in_progress_;
};

}  // namespace zelvane
