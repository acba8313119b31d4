/*
 * Checks the manifest map built by build_permission_manifests: its keys and their byte order, each
 * manifest's counts of commands, permissions and default members, its first and last identifiers,
 * the order inside default sets, the allow/deny naming rule, and that an identifier used in
 * several manifests is a separate object in each. It also checks a few special manifests: core,
 * opener, global-shortcut and the window default set. manifests() builds the map once, and
 * default_members() reads one manifest's default set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "context/manifests.h"

namespace zelvane::context {
namespace {

// Built on the first call and shared by every test in this file.
const PermissionManifests& manifests() {
  static const PermissionManifests all = build_permission_manifests();
  return all;
}

// Precondition: the key is in the map and its manifest has a default set.
std::vector<std::string> default_members(std::string_view key) {
  return manifests().find(key)->second.default_set->permissions;
}

// Byte order puts "__app-acl__" first ('_' is 0x5F, below the lowercase letters) and "core" before
// "core:app", its extension.
TEST(Manifests, KeysInByteOrder) {
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : manifests()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "__app-acl__", "autostart", "core", "core:app", "core:event", "core:image",
                      "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
                      "core:window", "global-shortcut", "opener", "updater", "window-state"}));
}

// One expected row: distinct commands named by any permission, the number of permissions, the size
// of the default set, and the first and last identifiers in key order.
struct Counts {
  std::string key;
  size_t commands;
  size_t permissions;
  size_t defaults;
  std::string first;
  std::string last;
};

// Each permission names at most one command, so most manifests hold twice as many permissions as
// commands: one allow and one deny per command. Opener has 7 for 3 because allow-default-urls
// names none. __app-acl__ has no default set. Every other default set is named "default", has an
// empty description, holds no deny- members, and, except in core, names only permissions of its
// own manifest. The rows add up to 401 permissions.
TEST(Manifests, CountsAndEnds) {
  const std::vector<Counts> table = {
      {"__app-acl__", 17, 34, 0, "allow-app-reload", "deny-window-control"},
      {"autostart", 3, 6, 3, "allow-disable", "deny-is-enabled"},
      {"core", 0, 0, 9, "", ""},
      {"core:app", 16, 32, 8, "allow-app-hide", "deny-version"},
      {"core:event", 4, 8, 4, "allow-emit", "deny-unlisten"},
      {"core:image", 5, 10, 5, "allow-from-bytes", "deny-size"},
      {"core:menu", 22, 44, 22, "allow-append", "deny-text"},
      {"core:path", 8, 16, 8, "allow-basename", "deny-resolve-directory"},
      {"core:resources", 1, 2, 1, "allow-close", "deny-close"},
      {"core:tray", 12, 24, 12, "allow-get-by-id", "deny-set-visible"},
      {"core:webview", 18, 36, 4, "allow-clear-all-browsing-data", "deny-webview-size"},
      {"core:window", 79, 158, 28, "allow-activity-name", "deny-unminimize"},
      {"global-shortcut", 5, 10, 0, "allow-is-registered", "deny-unregister-all"},
      {"opener", 3, 7, 3, "allow-default-urls", "deny-reveal-item-in-dir"},
      {"updater", 4, 8, 4, "allow-check", "deny-install"},
      {"window-state", 3, 6, 3, "allow-filename", "deny-save-window-state"},
  };
  size_t total = 0;
  for (const auto& row : table) {
    SCOPED_TRACE(row.key);
    const PermissionManifest& m = manifests().find(row.key)->second;
    std::set<std::string> commands;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_LE(p.allowed_commands.size() + p.denied_commands.size(), 1u);
      commands.insert(p.allowed_commands.begin(), p.allowed_commands.end());
      commands.insert(p.denied_commands.begin(), p.denied_commands.end());
    }
    EXPECT_EQ(commands.size(), row.commands);
    EXPECT_EQ(m.permissions.size(), row.permissions);
    total += m.permissions.size();
    if (row.key == "__app-acl__") {
      EXPECT_FALSE(m.default_set.has_value());
    } else {
      ASSERT_TRUE(m.default_set.has_value());
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
      EXPECT_EQ(m.default_set->permissions.size(), row.defaults);
      for (const auto& member : m.default_set->permissions) {
        EXPECT_FALSE(member.starts_with("deny-")) << member;
        if (row.key != "core") {
          // Core's members are references to other manifests' default sets, so they are not looked
          // up in core.
          EXPECT_TRUE(m.permissions.contains(member)) << member;
        }
      }
    }
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema.has_value());
    // Core has no permissions, so its empty first and last are never compared.
    if (!m.permissions.empty()) {
      EXPECT_EQ(m.permissions.begin()->first, row.first);
      EXPECT_EQ(m.permissions.rbegin()->first, row.last);
    }
  }
  EXPECT_EQ(total, 401u);
}

// Default sets keep the order in which they were declared, not key order: core:app starts with
// "allow-version", although "allow-app-hide" sorts first.
TEST(Manifests, DefaultSetsKeepTheirOrder) {
  EXPECT_EQ(default_members("core"),
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(
      default_members("core:app"),
      (std::vector<std::string>{"allow-version", "allow-name", "allow-shell-version",
                                "allow-identifier", "allow-bundle-type", "allow-register-listener",
                                "allow-remove-listener", "allow-supports-multiple-windows"}));
  EXPECT_EQ(default_members("core:webview"),
            (std::vector<std::string>{"allow-get-all-webviews", "allow-webview-position",
                                      "allow-webview-size", "allow-internal-toggle-devtools"}));
  EXPECT_EQ(default_members("opener"),
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir",
                                      "allow-default-urls"}));
  EXPECT_EQ(default_members("updater"),
            (std::vector<std::string>{"allow-check", "allow-download", "allow-install",
                                      "allow-download-and-install"}));
  const auto window = default_members("core:window");
  EXPECT_EQ(window.front(), "allow-get-all-windows");
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
  EXPECT_EQ(default_members("core:menu").front(), "allow-new");
  EXPECT_EQ(default_members("core:menu").back(), "allow-set-icon");
  EXPECT_EQ(default_members("core:tray").back(), "allow-set-show-menu-on-left-click");
  EXPECT_EQ(default_members("core:path").front(), "allow-resolve-directory");
}

// Rule: the command's underscores become hyphens after "allow-" or "deny-". Each of the two
// permissions names only that command, in its own list, and sets no description, scope, platform
// or version.
TEST(Manifests, PermissionPairsFollowTheNamingRule) {
  struct Case {
    std::string key, command, allow, deny;
  };
  const std::vector<Case> cases = {
      {"core:app", "fetch_data_store_identifiers", "allow-fetch-data-store-identifiers",
       "deny-fetch-data-store-identifiers"},
      {"core:tray", "set_show_menu_on_left_click", "allow-set-show-menu-on-left-click",
       "deny-set-show-menu-on-left-click"},
      {"updater", "download_and_install", "allow-download-and-install",
       "deny-download-and-install"},
      {"core:window", "set_fullscreen_on_monitor", "allow-set-fullscreen-on-monitor",
       "deny-set-fullscreen-on-monitor"},
      {"__app-acl__", "set_minimize_to_tray", "allow-set-minimize-to-tray",
       "deny-set-minimize-to-tray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto& perms = manifests().find(c.key)->second.permissions;
    const CommandPermission& allow = perms.find(c.allow)->second;
    const CommandPermission& deny = perms.find(c.deny)->second;
    EXPECT_EQ(allow.allowed_commands, std::vector<std::string>{c.command});
    EXPECT_TRUE(allow.denied_commands.empty());
    EXPECT_EQ(deny.denied_commands, std::vector<std::string>{c.command});
    EXPECT_TRUE(deny.allowed_commands.empty());
    for (const auto* p : {&allow, &deny}) {
      EXPECT_FALSE(p->description || p->scope_allowed || p->scope_denied || p->platforms ||
                   p->version);
    }
  }
}

// Each manifest that uses the identifier has its own allow and deny pair. Collecting addresses in
// a set proves they are separate objects: three manifests give three distinct pointers.
TEST(Manifests, SharedIdentifiersAreDistinctPermissions) {
  struct Case {
    std::string identifier;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"allow-is-enabled", {"autostart", "core:menu", "core:window"}},
      {"allow-new", {"core:image", "core:menu", "core:tray"}},
      {"allow-set-icon", {"core:menu", "core:tray", "core:window"}},
      {"allow-set-title", {"core:tray", "core:window"}},
      {"allow-close", {"core:resources", "core:window"}},
  };
  for (const auto& c : cases) {
    std::set<const CommandPermission*> distinct;
    for (const auto& key : c.keys) {
      const auto& perms = manifests().find(key)->second.permissions;
      ASSERT_TRUE(perms.contains(c.identifier)) << key << " " << c.identifier;
      // substr(6) removes "allow-" (6 characters), so "allow-new" gives "deny-new".
      std::string deny = "deny-" + c.identifier.substr(6);
      ASSERT_TRUE(perms.contains(deny)) << key << " " << deny;
      distinct.insert(&perms.find(c.identifier)->second);
    }
    EXPECT_EQ(distinct.size(), c.keys.size()) << c.identifier;
  }
}

// An identifier that exists elsewhere ("allow-version" in core:app) is still absent here; core's
// only content is its 9 default members.
TEST(Manifests, CoreHoldsOnlyItsDefaultSet) {
  const PermissionManifest& core = manifests().find("core")->second;
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_FALSE(core.permissions.contains("allow-version"));
  EXPECT_EQ(core.default_set->permissions.size(), 9u);
}

// This permission grants no command, only an allowed scope of four URL patterns, serialized in
// this order. It has no deny counterpart, which is why opener counts 7 permissions.
TEST(Manifests, OpenerDefaultUrlsIsScopeOnly) {
  const auto& perms = manifests().find("opener")->second.permissions;
  const CommandPermission& urls = perms.find("allow-default-urls")->second;
  EXPECT_TRUE(urls.allowed_commands.empty());
  EXPECT_TRUE(urls.denied_commands.empty());
  ASSERT_TRUE(urls.scope_allowed.has_value());
  EXPECT_EQ(nlohmann::json(*urls.scope_allowed).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_FALSE(urls.scope_denied.has_value());
  EXPECT_FALSE(perms.contains("deny-default-urls"));
}

// The default set exists but is empty, unlike __app-acl__, which has none.
TEST(Manifests, GlobalShortcutDefaultSetIsEmpty) {
  const PermissionManifest& m = manifests().find("global-shortcut")->second;
  ASSERT_TRUE(m.default_set.has_value());
  EXPECT_TRUE(m.default_set->permissions.empty());
}

// The window default set has 28 members and includes the internal maximize toggle, but not the
// direct maximize, minimize or dragging permissions. The web-view default set leaves out create,
// print and zoom.
TEST(Manifests, DefaultSetMembershipOfWindowCommands) {
  const auto members = default_members("core:window");
  const std::set<std::string> in(members.begin(), members.end());
  EXPECT_EQ(in.size(), 28u);
  EXPECT_TRUE(in.contains("allow-internal-toggle-maximize"));
  for (auto out : {"allow-toggle-maximize", "allow-maximize", "allow-unmaximize", "allow-minimize",
                   "allow-unminimize", "allow-start-dragging"}) {
    EXPECT_FALSE(in.contains(out)) << out;
  }
  const auto webview = default_members("core:webview");
  for (auto out : {"allow-create-webview", "allow-print", "allow-set-webview-zoom"}) {
    EXPECT_EQ(std::count(webview.begin(), webview.end(), out), 0) << out;
  }
}

}  // namespace
}  // namespace zelvane::context
