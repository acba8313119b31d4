// The built-in permission data: the program's own manifest, the stock
// manifests of the shell's command groups and services, the resolved table
// that admits the program's 17 page commands, and the run-time set
// "site-override".
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "context/permissions.h"

namespace zelvane::context {

// The service's web origin when the build does not aim elsewhere. The built-in
// table admits pages of this origin; a build whose base origin differs adds
// "site-override" at set-up.
inline constexpr std::string_view kDefaultOrigin = "https://zelvane.app";

// The program's own page commands, in byte order.
inline constexpr std::array<std::string_view, 17> kAppCommands = {
    "app_reload",           "app_zoom",          "check_for_updates", "desktop_state",
    "open_devtools",        "restart_to_update", "reveal_download",   "set_autostart",
    "set_minimize_to_tray", "set_push_to_talk",  "set_unread",        "share_sources",
    "share_start",          "share_stop",        "share_switch",      "show_notification",
    "window_control",
};

// Name of the "core:app" command that reports the shell's own version.
inline constexpr std::string_view kShellVersionCommand = "shell_version";

// The identifier part of a command's permissions: every "_" becomes "-".
std::string permission_suffix(std::string_view command);

// All 16 manifests, keyed and ordered as admission and readers expect.
PermissionManifests build_permission_manifests();

// The built-in table: each of the 17 commands granted to window "main" from
// local pages and from pages matching kDefaultOrigin + "/*".
ResolvedPermissionTable build_resolved_table();

// "site-override" for a build whose base origin text is `base_origin`: local
// pages and pages matching `base_origin` + "/*", window "main", the 17 allow
// permissions of the program's own manifest.
RuntimePermissionSet site_override_set(std::string_view base_origin);

}  // namespace zelvane::context
