// The update cycle: checks for a newer release, keeps a verified download
// pending, and installs it when the user asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/result.h"
#include "platform/updater.h"
#include "src/page_events.h"
#include "src/states.h"

namespace zelvane {

inline constexpr std::chrono::seconds kFirstCheckDelay{10};
inline constexpr std::chrono::seconds kCheckInterval{14400};

// {"status":...} followed by the variant's members in declared order.
std::string update_status_to_json(const UpdateStatus& status);
// The same members as page-event data (written with sorted keys).
EventData update_status_event_data(const UpdateStatus& status);

// The current status; idle when none was ever set.
UpdateStatus update_status_snapshot(const Updates& updates);
// Whether a downloaded, verified update waits to be installed.
bool has_pending_update(const Updates& updates);

// Stores the status and sends it to the page as an "update" event, on every call.
void set_update_status(platform::App& app, const UpdateStatus& status);

// Turns received chunks into whole percentages worth reporting: multiples of
// 5, each at most once in a row.
class DownloadProgress {
 public:
  std::optional<std::uint8_t> on_chunk(std::size_t length, std::optional<std::uint64_t> total);

 private:
  std::uint64_t received_ = 0;
  std::optional<std::uint8_t> last_;
};

// The updater for this build and the running version.
platform::Result<platform::Updater> build_updater(platform::App& app);

// One check, from the pending test to the final status.
void run_update_check(platform::App& app);
// Starts a check on the shared task runner and returns at once.
void spawn_update_check(platform::App& app);

// The update thread's schedule: sleep, check, then forever sleep the interval
// after each check has finished.
[[noreturn]] void run_update_schedule(const std::function<void(std::chrono::seconds)>& sleep,
                                      const std::function<void()>& check);
// Body of the update thread.
[[noreturn]] void update_thread_main(platform::App* app);

// Installs the pending update and restarts into it; returns only on failure:
// "no_update" when nothing is pending, else the installer's error text.
platform::Status restart_to_update(platform::App& app);

}  // namespace zelvane
