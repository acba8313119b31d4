// The count badge on the application's launcher entry (docks that follow the
// Unity launcher-entry protocol: Dash to Dock, Plasma, Unity).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/window.h"

namespace zelvane::platform {

// The entry is named by the desktop file: "application://<desktop file>".
std::string launcher_entry_uri(std::string_view desktop_file);

// Shows `count` on the entry of the window's application ("<package name>.desktop"),
// or clears the badge when none. Sent on the session bus as the protocol's
// Update signal; docks that start later see the next change.
Status set_launcher_badge(Window& window, std::optional<int64_t> count);

}  // namespace zelvane::platform
