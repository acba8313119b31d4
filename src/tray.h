// Tray icon "main": its menu, its image, and what its events do.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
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

// The unread dot alone: a transparent square of the image's width, with the
// dot in its bottom-right corner.
platform::Image unread_dot_overlay(uint32_t width, uint32_t height);
// The base icon, with the unread dot painted on it when `unread`.
platform::Image tray_icon_image(bool unread);

// Counts above it are shown as it.
inline constexpr uint32_t kUnreadCap = 9999;
// The capped count that set_unread last applied; only set_unread touches it.
extern std::atomic<uint32_t> last_unread_count;

// "Zelvane", "Zelvane - 1 unread" or "Zelvane - {n} unread" for a capped count.
std::string unread_tooltip(uint32_t capped);

// Caps the count and swaps it into `last_unread_count`: the capped count when
// it differs from the one shown, else none.
std::optional<uint32_t> apply_unread_count(uint32_t count);

// Shows the count: the dotted icon and the tooltip on tray "main", the badge on
// the launcher entry of window "main". Nothing is redrawn when the capped count
// is unchanged, and every tray or badge error is dropped.
void set_unread(platform::App& app, uint32_t count);

void on_tray_menu_event(platform::App& app, const std::string& id);
void on_tray_icon_event(platform::App& app, const platform::TrayIconEvent& event);

}  // namespace zelvane
