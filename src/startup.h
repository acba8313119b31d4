// Start-up: the set-up hook that opens window "main" (shown or not) and the
// tray, the user agent, and what a second start of the program does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace zelvane {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kWindowStateFile = ".window-state.json";
// Size, position, maximized and fullscreen; not visibility or decorations.
inline constexpr uint32_t kWindowStateFlags = 39;
inline constexpr std::size_t kContextThreadStack = std::size_t{8} * 1024 * 1024;

// The platform word of the user agent, the bridge object and desktop_state.
inline constexpr std::string_view kPlatformWord = "linux";

inline constexpr std::string_view kUserAgentBase =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
    "Safari/605.1.15";

// "{base} Zelvane/{version} ({platform})".
std::string user_agent(std::string_view version, std::string_view platform_word);

// The window starts hidden only for a start at login ("--autostart" among the
// arguments, program name included) with minimize-to-tray on.
bool start_visible(const std::vector<std::string>& args, bool minimize_to_tray);

// The set-up hook: runs once on the loop's first event.
platform::Status setup_app(platform::App& app);

// A second start: bring window "main" back; its arguments are ignored.
void on_second_instance(platform::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// Unminimize, show and focus window "main"; errors are dropped.
void show_main_window(platform::App& app);

}  // namespace zelvane
