// Window-state persistence: size, position and maximized/fullscreen state of
// each window, restored at creation and written at exit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace zelvane::platform {

// Flag word of the properties the service saves and restores.
inline constexpr uint32_t kWindowStateSize = 1;
inline constexpr uint32_t kWindowStatePosition = 2;
inline constexpr uint32_t kWindowStateMaximized = 4;
inline constexpr uint32_t kWindowStateVisible = 8;
inline constexpr uint32_t kWindowStateDecorations = 16;
inline constexpr uint32_t kWindowStateFullscreen = 32;

struct WindowStateEntry {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t prev_x = 0;
  int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  // All six numbers 0 and not maximized: as good as no entry.
  bool empty() const;
  bool operator==(const WindowStateEntry&) const = default;
};

using WindowStateMap = std::map<std::string, WindowStateEntry>;

// Pretty-printed with two-space indentation, one member per window label.
std::string window_state_to_json(const WindowStateMap& states);
// nullopt when the text is not a state file.
std::optional<WindowStateMap> parse_window_state(std::string_view text);

// Replaces the state file through "<path>.tmp" (see replace_file), so a crash
// while writing never leaves a partial file.
Status write_window_state_file(const std::filesystem::path& path, const WindowStateMap& states);

// The service, keeping `file_name` in the application's configuration directory.
std::unique_ptr<Plugin> window_state_plugin(std::string file_name, uint32_t flags);

}  // namespace zelvane::platform
