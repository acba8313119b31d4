// The two user settings kept across starts, their file, and the store that
// owns them at run time.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/window.h"

namespace zelvane {

inline constexpr std::string_view kSettingsFileName = "desktop-settings.json";

struct Settings {
  bool minimize_to_tray = true;
  double zoom = 1.0;

  bool operator==(const Settings&) const = default;
};

// Parses the settings file text; nullopt when the text is not acceptable, in
// which case both fields take their defaults.
std::optional<Settings> parse_settings(std::string_view text);

// The exact file text for `settings` (no line feed after the closing brace).
std::string settings_to_json(const Settings& settings);

// `path` with its extension replaced by "json.tmp".
std::filesystem::path settings_temp_path(const std::filesystem::path& path);

// Writes `settings` to `path` through its temp file and a rename; on failure
// the old file is left as it was.
platform::Status write_settings_file(const std::filesystem::path& path, const Settings& settings);

// The zoom `apply_saved_zoom` sets on a web view, or nullopt when the stored
// zoom is close enough to 1.0 that the web view keeps its default.
std::optional<double> saved_zoom_to_apply(const Settings& settings);

class SettingsStore {
 public:
  explicit SettingsStore(std::optional<std::filesystem::path> path, Settings settings = {});

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Fixed at creation; without a path nothing is ever written.
  const std::optional<std::filesystem::path>& path() const { return path_; }

  Settings snapshot() const;

  // Each sets one field and saves, with the mutex held across the whole save.
  void set_zoom(double zoom);
  void set_minimize_to_tray(bool on);

 private:
  // Caller holds mutex_.
  void save_locked() const;

  const std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  Settings settings_;
};

// A copy of the settings taken under the store's mutex.
inline Settings settings_snapshot(const SettingsStore& store) { return store.snapshot(); }

// Sets the stored zoom on the window's web view unless it is within 0.001 of
// 1.0; an error of the web view, or a missing store, is dropped.
void apply_saved_zoom(platform::Window& window);

// Builds the store from the application's configuration directory (nullopt
// when it cannot be determined). Never fails: a missing, unreadable or
// unacceptable file gives the defaults and keeps the path.
std::unique_ptr<SettingsStore> load_settings(
    const std::optional<std::filesystem::path>& config_dir);

}  // namespace zelvane
