// Per-user directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zelvane::platform {

// $XDG_CONFIG_HOME, else $HOME/.config, joined with the identifier.
std::optional<std::filesystem::path> app_config_dir(std::string_view identifier);
std::optional<std::filesystem::path> home_dir();
// The user's Downloads directory (XDG user dirs), else $HOME/Downloads.
std::optional<std::filesystem::path> downloads_dir();
// A directory only this user can read ($XDG_RUNTIME_DIR/<name>, else under the temp
// directory), created with mode 0700 when missing.
std::optional<std::filesystem::path> private_runtime_dir(std::string_view name);

}  // namespace zelvane::platform
