// Per-user directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace zelvane::platform {

// $XDG_CONFIG_HOME, else $HOME/.config, joined with the identifier.
std::optional<std::filesystem::path> app_config_dir(std::string_view identifier);
std::optional<std::filesystem::path> home_dir();
// The user's download directory from the XDG user-dirs settings ("DOWNLOAD"),
// or an error when none is configured.
Result<std::filesystem::path> download_dir();
// A directory only this user can read ($XDG_RUNTIME_DIR/<name>, else under the temp
// directory), created with mode 0700 when missing.
std::optional<std::filesystem::path> private_runtime_dir(std::string_view name);

}  // namespace zelvane::platform
