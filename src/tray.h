// Tray icon "main": its menu, its image, and what its events do.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/app.h"

namespace zelvane {

inline constexpr std::string_view kTrayId = "main";

// The base icon, a PNG compiled into the program.
std::span<const uint8_t> tray_base_icon_png();

// "open", "update" only with a pending update, a separator, "quit".
platform::Result<platform::Menu> tray_menu(bool pending_update);
// The menu for the application's current update state.
platform::Result<platform::Menu> build_tray_menu(platform::App& app);

// The base icon, with the unread dot painted on it when `unread`.
platform::Image tray_icon_image(bool unread);

void on_tray_menu_event(platform::App& app, const std::string& id);
void on_tray_icon_event(platform::App& app, const platform::TrayIconEvent& event);

}  // namespace zelvane
