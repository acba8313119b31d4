/*
 * Builds the built-in permission data from literal command lists. paired turns a list of command
 * names into one allow and one deny permission each, named "allow-" or "deny-" plus the name with
 * dashes for underscores, and optionally adds a default set. build_permission_manifests stores one
 * such manifest per group in a map; opener_manifest adds the opener's extra URL-scope permission.
 * build_resolved_table grants the program's own commands directly, without consulting any
 * manifest. site_override_set yields a run-time set whose identifiers must name the allow
 * permissions that paired creates for those same commands, so the command list and the naming rule
 * must stay in step.
 */
#include "context/manifests.h"

#include <stdexcept>
#include <vector>

namespace zelvane::context {
namespace {

using Names = std::vector<std::string_view>;

// For "open_url", this gives identifier "allow-open-url" with the one allowed command "open_url",
// underscores kept. site_override_set builds identifiers the same way, so both must use one
// format.
CommandPermission allow_permission(std::string_view command) {
  CommandPermission p;
  p.identifier = "allow-" + permission_suffix(command);
  p.allowed_commands = {std::string(command)};
  return p;
}

// This mirrors allow_permission but fills denied_commands, so a run-time grant of it lands in the
// denied table.
CommandPermission deny_permission(std::string_view command) {
  CommandPermission p;
  p.identifier = "deny-" + permission_suffix(command);
  p.denied_commands = {std::string(command)};
  return p;
}

void insert(PermissionManifest& manifest, CommandPermission permission) {
  // The key is a separate copy of the identifier. If that identifier is already present, the map
  // keeps the first permission and this one is not inserted.
  std::string id = permission.identifier;
  manifest.permissions.emplace(std::move(id), std::move(permission));
}

// One allow and one deny permission per command, and the default set with
// `defaults` in the given order.
PermissionManifest paired(const Names& commands, const std::optional<Names>& defaults) {
  PermissionManifest m;
  // The map orders permissions by identifier, so the list order does not change the result. An
  // empty list, as for "core", gives a manifest holding only a default set.
  for (auto command : commands) {
    insert(m, allow_permission(command));
    insert(m, deny_permission(command));
  }
  // An engaged but empty defaults list, as for "global-shortcut", still creates a "default" set
  // with no members. std::nullopt, as for the program's own manifest, creates none. Members are
  // stored as given and not checked against the permissions.
  if (defaults) {
    m.default_set = PermissionSet{"default", "", {defaults->begin(), defaults->end()}};
  }
  return m;
}

PermissionManifest opener_manifest() {
  // The default set names "allow-default-urls", which paired does not create, so it is inserted
  // below. "allow-open-path" is created but is not among the defaults.
  PermissionManifest m =
      paired({"open_path", "open_url", "reveal_item_in_dir"},
             Names{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  CommandPermission urls;
  urls.identifier = "allow-default-urls";
  // The optional is engaged with an empty vector so the loop can push into it. This permission
  // allows no command and only carries scope.
  urls.scope_allowed = std::vector<nlohmann::json>{};
  for (auto pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    urls.scope_allowed->push_back(nlohmann::json{{"url", pattern}});
  }
  insert(m, std::move(urls));
  return m;
}

}  // namespace

std::string permission_suffix(std::string_view command) {
  std::string out(command);
  // Only underscores change, so "set_as_help_menu_for_nsapp" gives "set-as-help-menu-for-nsapp".
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

PermissionManifests build_permission_manifests() {
  // Map keys are unique, so each group must be emplaced once; a repeated key would be ignored. The
  // map sorts its keys, so the order of emplace calls does not set the stored order.
  PermissionManifests all;
  // The program's own manifest pairs all 17 commands but has no default set.
  all.emplace(kAppManifestKey,
              paired(Names(kAppCommands.begin(), kAppCommands.end()), std::nullopt));
  all.emplace("autostart", paired({"disable", "enable", "is_enabled"},
                                  Names{"allow-enable", "allow-disable", "allow-is-enabled"}));
  // "core" has no commands of its own. Its default set names the "default" sets of the other core
  // manifests in "key:identifier" form.
  all.emplace(
      "core",
      paired({}, Names{"core:path:default", "core:event:default", "core:window:default",
                       "core:webview:default", "core:app:default", "core:image:default",
                       "core:resources:default", "core:menu:default", "core:tray:default"}));
  // Deriving this identifier from kShellVersionCommand gives "allow-shell-version", the same name
  // paired creates for that command below.
  const std::string shell_version_allow = "allow-" + permission_suffix(kShellVersionCommand);
  // The shell-version command joins the stock commands of "core:app". Its allow permission is a
  // default, while hide, show, exit and the data-store commands are not.
  all.emplace(
      "core:app",
      paired({"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
              "fetch_data_store_identifiers", "identifier", "name", "register_listener",
              "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
              "supports_multiple_windows", "version", kShellVersionCommand},
             Names{"allow-version", "allow-name", shell_version_allow, "allow-identifier",
                   "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                   "allow-supports-multiple-windows"}));
  all.emplace("core:event",
              paired({"emit", "emit_to", "listen", "unlisten"},
                     Names{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  all.emplace("core:image", paired({"from_bytes", "from_path", "new", "rgba", "size"},
                                   Names{"allow-new", "allow-from-bytes", "allow-from-path",
                                         "allow-rgba", "allow-size"}));
  all.emplace("core:menu", paired({"append",
                                   "create_default",
                                   "get",
                                   "insert",
                                   "is_checked",
                                   "is_enabled",
                                   "items",
                                   "new",
                                   "popup",
                                   "prepend",
                                   "remove",
                                   "remove_at",
                                   "set_accelerator",
                                   "set_as_app_menu",
                                   "set_as_help_menu_for_nsapp",
                                   "set_as_window_menu",
                                   "set_as_windows_menu_for_nsapp",
                                   "set_checked",
                                   "set_enabled",
                                   "set_icon",
                                   "set_text",
                                   "text"},
                                  Names{"allow-new",
                                        "allow-append",
                                        "allow-prepend",
                                        "allow-insert",
                                        "allow-remove",
                                        "allow-remove-at",
                                        "allow-items",
                                        "allow-get",
                                        "allow-popup",
                                        "allow-create-default",
                                        "allow-set-as-app-menu",
                                        "allow-set-as-window-menu",
                                        "allow-text",
                                        "allow-set-text",
                                        "allow-is-enabled",
                                        "allow-set-enabled",
                                        "allow-set-accelerator",
                                        "allow-set-as-windows-menu-for-nsapp",
                                        "allow-set-as-help-menu-for-nsapp",
                                        "allow-is-checked",
                                        "allow-set-checked",
                                        "allow-set-icon"}));
  all.emplace("core:path", paired({"basename", "dirname", "extname", "is_absolute", "join",
                                   "normalize", "resolve", "resolve_directory"},
                                  Names{"allow-resolve-directory", "allow-resolve",
                                        "allow-normalize", "allow-join", "allow-dirname",
                                        "allow-extname", "allow-basename", "allow-is-absolute"}));
  // With one command, this manifest holds exactly "allow-close" and "deny-close", and its default
  // allows closing.
  all.emplace("core:resources", paired({"close"}, Names{"allow-close"}));
  all.emplace(
      "core:tray",
      paired({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
              "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
              "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
             Names{"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon",
                   "allow-set-menu", "allow-set-tooltip", "allow-set-title", "allow-set-visible",
                   "allow-set-temp-dir-path", "allow-set-icon-as-template",
                   "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}));
  // Only the three query permissions and devtools toggling are defaults. Creating, moving, showing
  // or closing web views needs explicit grants.
  all.emplace(
      "core:webview",
      paired({"clear_all_browsing_data", "create_webview", "create_webview_window",
              "get_all_webviews", "internal_toggle_devtools", "print", "reparent",
              "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
              "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
              "webview_hide", "webview_position", "webview_show", "webview_size"},
             Names{"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                   "allow-internal-toggle-devtools"}));
  // The defaults cover the query commands plus internal_toggle_maximize. Every setter and action,
  // such as close or set_size, needs its own grant.
  all.emplace("core:window",
              paired({"activity_name",
                      "available_monitors",
                      "center",
                      "close",
                      "create",
                      "current_monitor",
                      "cursor_position",
                      "destroy",
                      "get_all_windows",
                      "hide",
                      "inner_position",
                      "inner_size",
                      "internal_toggle_maximize",
                      "is_always_on_top",
                      "is_closable",
                      "is_decorated",
                      "is_enabled",
                      "is_focused",
                      "is_fullscreen",
                      "is_maximizable",
                      "is_maximized",
                      "is_minimizable",
                      "is_minimized",
                      "is_resizable",
                      "is_visible",
                      "maximize",
                      "minimize",
                      "monitor_from_point",
                      "outer_position",
                      "outer_size",
                      "primary_monitor",
                      "request_user_attention",
                      "scale_factor",
                      "scene_identifier",
                      "set_always_on_bottom",
                      "set_always_on_top",
                      "set_background_color",
                      "set_badge_count",
                      "set_badge_label",
                      "set_closable",
                      "set_content_protected",
                      "set_cursor_grab",
                      "set_cursor_icon",
                      "set_cursor_position",
                      "set_cursor_visible",
                      "set_decorations",
                      "set_effects",
                      "set_enabled",
                      "set_focus",
                      "set_focusable",
                      "set_fullscreen",
                      "set_fullscreen_on_monitor",
                      "set_icon",
                      "set_ignore_cursor_events",
                      "set_max_size",
                      "set_maximizable",
                      "set_min_size",
                      "set_minimizable",
                      "set_overlay_icon",
                      "set_position",
                      "set_progress_bar",
                      "set_resizable",
                      "set_shadow",
                      "set_simple_fullscreen",
                      "set_size",
                      "set_size_constraints",
                      "set_skip_taskbar",
                      "set_theme",
                      "set_title",
                      "set_title_bar_style",
                      "set_visible_on_all_workspaces",
                      "show",
                      "start_dragging",
                      "start_resize_dragging",
                      "theme",
                      "title",
                      "toggle_maximize",
                      "unmaximize",
                      "unminimize"},
                     Names{"allow-get-all-windows",    "allow-scale-factor",
                           "allow-inner-position",     "allow-outer-position",
                           "allow-inner-size",         "allow-outer-size",
                           "allow-is-fullscreen",      "allow-is-minimized",
                           "allow-is-maximized",       "allow-is-focused",
                           "allow-is-decorated",       "allow-is-resizable",
                           "allow-is-maximizable",     "allow-is-minimizable",
                           "allow-is-closable",        "allow-is-visible",
                           "allow-is-enabled",         "allow-title",
                           "allow-current-monitor",    "allow-primary-monitor",
                           "allow-monitor-from-point", "allow-available-monitors",
                           "allow-cursor-position",    "allow-theme",
                           "allow-is-always-on-top",   "allow-activity-name",
                           "allow-scene-identifier",   "allow-internal-toggle-maximize"}));
  // Passing Names{} rather than std::nullopt gives this manifest an empty "default" set, so its
  // default grants nothing.
  all.emplace("global-shortcut",
              paired({"is_registered", "register", "register_all", "unregister", "unregister_all"},
                     Names{}));
  // Built separately because it carries the extra scope-only permission.
  all.emplace("opener", opener_manifest());
  // The default set lists all four allow permissions, so the default allows every updater command.
  all.emplace("updater", paired({"check", "download", "download_and_install", "install"},
                                Names{"allow-check", "allow-download", "allow-install",
                                      "allow-download-and-install"}));
  all.emplace("window-state",
              paired({"filename", "restore_state", "save_window_state"},
                     Names{"allow-filename", "allow-restore-state", "allow-save-window-state"}));
  // The map now holds 16 manifests. find_permission looks manifests up by these exact keys.
  return all;
}

ResolvedPermissionTable build_resolved_table() {
  auto remote = RemoteOriginPattern::compile(std::string(kDefaultOrigin) + "/*");
  // Built-in text: failing here is a broken build.
  if (!remote) throw std::logic_error("default origin pattern does not compile: " + remote.error());
  ResolvedPermissionTable table;
  // Each command gets exactly two grants, local then remote. Both are limited to the window glob
  // "main", with no web-view globs and no scope, so a call from a window with another label is
  // refused even from a matching page.
  for (auto command : kAppCommands) {
    table.allowed.emplace(command,
                          std::vector<ResolvedCommandEntry>{
                              {PageContext::local(), {"main"}, {}, std::nullopt},
                              {PageContext::for_remote(*remote), {"main"}, {}, std::nullopt},
                          });
  }
  return table;
}

RuntimePermissionSet site_override_set(std::string_view base_origin) {
  // Nothing is granted until this set is passed to add_runtime_capability. That call resolves the
  // bare "allow-" identifiers against the program's own manifest.
  RuntimePermissionSet set;
  set.identifier = "site-override";
  set.local = true;
  set.remote_urls = std::vector<std::string>{std::string(base_origin) + "/*"};
  set.windows = {"main"};
  for (auto command : kAppCommands)
    set.permissions.push_back("allow-" + permission_suffix(command));
  return set;
}

}  // namespace zelvane::context
