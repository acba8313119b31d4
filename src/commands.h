// The page-command dispatcher: the command table, the argument readers and
// the bodies, reaching the desktop only through `CommandHost`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/command_bridge.h"
#include "platform/result.h"
#include "src/settings.h"

namespace zelvane {

// What the command bodies need from the desktop. Window operations act on the
// calling window and its web view; everything else goes through the
// application. Called on the event-loop thread, except `spawn`'s tasks.
class CommandHost {
 public:
  virtual ~CommandHost() = default;

  // The calling window: an error text when the calling web view is not its
  // window's own web view.
  virtual platform::Status check_calling_window() { return {}; }

  virtual platform::Status set_webview_zoom(double factor) = 0;
  virtual platform::Result<std::string> get_webview_url() = 0;
  virtual platform::Status navigate_webview(const std::string& url) = 0;

  virtual platform::Status minimize_window() = 0;
  virtual platform::Status maximize_window() = 0;
  virtual platform::Status unmaximize_window() = 0;
  virtual platform::Status start_window_drag() = 0;
  // A close request through the window's close-request event.
  virtual platform::Status close_window() = 0;
  virtual platform::Result<bool> is_window_maximized() = 0;
  virtual platform::Result<bool> is_window_focused() = 0;

  virtual platform::Status enable_autostart() = 0;
  virtual platform::Status disable_autostart() = 0;
  virtual platform::Result<bool> is_autostart_enabled() = 0;

  // The registered store; nullptr when it was never registered.
  virtual SettingsStore* settings_store() = 0;
  // The package version in its canonical text.
  virtual std::string version_text() = 0;

  // Whether the `Updates` state is registered.
  virtual bool has_updates() = 0;
  // The JSON form of the current update status (idle when none was set).
  virtual std::string update_status_json() = 0;
  // Starts an update check as a detached task.
  virtual void start_update_check() = 0;
  // Installs the pending update and restarts; returns only on failure
  // ("no_update" or the install's error text).
  virtual platform::Status restart_to_update() = 0;

  virtual void set_unread(std::uint32_t count) = 0;
  // `code` as the page sent it: nullopt for a missing member or null.
  virtual platform::Status set_push_to_talk(const std::optional<std::string>& code) = 0;
  virtual platform::Status reveal_download() = 0;

  // Runs `task` on the shared task runner without waiting for it.
  virtual void spawn(std::function<void()> task) = 0;
};

// Handles one admitted call: true for the names of context::kAppCommands, whose replies go through
// `call.reply` (asynchronous ones after this returns); false for any other
// name, the call dropped unanswered. Success texts are written in declared
// member order and reach the page verbatim.
bool dispatch_command(platform::BridgeCall call, CommandHost& host);

// Zoom factors of the eleven steps, ascending; 1.0 is the reset value.
inline constexpr std::array<double, 11> ZOOM_LEVELS = {0.5, 0.67, 0.75, 0.8,  0.9, 1.0,
                                                       1.1, 1.25, 1.5,  1.75, 2.0};
inline constexpr double kZoomTolerance = 0.001;

// The factor after one step from `current`: up for a positive step, down for
// a negative one, 1.0 for zero.
double next_zoom(double current, std::int32_t step);

// Argument readers: the value, or the argument error text
// "invalid args `{key}` for command `{command}`: {detail}".
namespace args {

using Payload = std::variant<nlohmann::json, platform::BridgeCall::Bytes>;

platform::Result<std::int32_t> read_i32(std::string_view command, std::string_view key,
                                        const Payload& args);
platform::Result<std::uint32_t> read_u32(std::string_view command, std::string_view key,
                                         const Payload& args);
platform::Result<bool> read_bool(std::string_view command, std::string_view key,
                                 const Payload& args);
platform::Result<std::string> read_text(std::string_view command, std::string_view key,
                                        const Payload& args);
platform::Result<std::optional<std::string>> read_optional_text(std::string_view command,
                                                                std::string_view key,
                                                                const Payload& args);
platform::Result<nlohmann::json> read_any(std::string_view command, std::string_view key,
                                          const Payload& args);

}  // namespace args

}  // namespace zelvane
