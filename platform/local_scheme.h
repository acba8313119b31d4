// The local origin: pages the shell serves itself, from ShellConfig::local_asset.
#pragma once

#include <string_view>

namespace zelvane::platform {

inline constexpr std::string_view kLocalUriScheme = "zelvane";
inline constexpr std::string_view kLocalUriHost = "localhost";

}  // namespace zelvane::platform
