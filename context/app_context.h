// The application context: everything fixed when the program is built,
// assembled once at start-up and handed to the shell. Only the permission
// authority changes afterwards (the set-up hook may add "site-override").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/embedded_assets.h"
#include "context/permissions.h"
#include "context/semver.h"

namespace zelvane::context {

struct SecurityConfig {
  std::optional<std::string> content_security_policy;  // none
  std::map<std::string, std::string> custom_headers;   // none
  std::vector<std::string> local_file_scope;           // none: pages get only the assets
};

struct DiskImagePoint {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// Packaging data; nothing reads it at run time.
struct BundleSettings {
  std::vector<std::string> icons;
  std::string rpm_release;
  std::vector<std::string> minimum_system_versions;  // of other platforms
  std::uint32_t disk_image_width = 0;
  std::uint32_t disk_image_height = 0;
  DiskImagePoint disk_image_app_position;
  DiskImagePoint disk_image_applications_position;
};

struct AppConfig {
  std::string product_name;
  std::string version;  // text; PackageInfo holds the parsed form
  std::string identifier;
  std::string frontend_dir;
  // Declared windows: none, window "main" is made in code at set-up.
  std::vector<std::string> windows;
  SecurityConfig security;
  bool global_script_api = false;
  bool has_tray = false;
  // Whether the toolkit's application object gets the identifier as its id.
  bool identifier_as_app_id = false;
  // Service name -> its configuration; only "updater".
  std::map<std::string, nlohmann::json, std::less<>> plugins;
  BundleSettings bundle;

  // The configuration of `service`, or nothing when it has none.
  const nlohmann::json* plugin_config(std::string_view service) const;
};

struct PackageInfo {
  std::string name;  // "Zelvane": the desktop-file name and start-at-login entry
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;  // "quarnel-desktop"

  // The version's canonical text, e.g. "1.4.0".
  std::string version_text() const { return to_string(version); }
  // The launcher entry's desktop-file name: the name followed by ".desktop".
  std::string desktop_file_name() const { return name + ".desktop"; }
};

// 32 x 32 straight-alpha RGBA, rows from the top; the pixels are static data
// of the program, borrowed.
struct DefaultWindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// Pixels generated from icons/32x32.png when the program is built.
DefaultWindowIcon built_in_window_icon();

// {"endpoints": [endpoint], "pubkey": ..., "windows": {"installMode": "passive"}}
// from the build settings.
nlohmann::json updater_config();

struct AppContext {
  AppConfig config;
  std::unique_ptr<AssetProvider> assets;
  DefaultWindowIcon default_window_icon;
  PackageInfo package_info;
  std::unique_ptr<PermissionAuthority> authority;
};

// Assembles the context. Throws only on a broken build (a built-in version or
// pattern that does not parse).
AppContext build_app_context(EmbeddedAssets assets);

}  // namespace zelvane::context
