/*
 * Admits page-command calls against a resolved table guarded by one mutex. resolve_access first
 * checks governs, then lets any matching denied entry refuse, then collects the matching allowed
 * entries. add_runtime_capability resolves identifiers through the unchanging manifests and
 * compiles remote patterns. Only then does it lock and append entries under the keys that
 * command_key derives. Found permissions point into manifests_, which is const, so they stay
 * valid.
 */
#include "context/permissions.h"

#include <algorithm>

#include "platform/url/glob.h"
#include "platform/url/url_pattern.h"

namespace zelvane::context {
namespace {

// The platform name is fixed, so permissions and sets listing only other platforms are skipped.
// One with no platform list applies everywhere.
constexpr std::string_view kPlatform = "linux";

bool applies_here(const std::optional<std::vector<std::string>>& platforms) {
  return !platforms ||
         std::find(platforms->begin(), platforms->end(), kPlatform) != platforms->end();
}

bool context_matches(const PageContext& entry, const CallerPage& page) {
  // A local entry matches only a local page, and a remote entry only a remote page. The URL is
  // tested only when both are remote.
  if (entry.is_local() || page.is_local()) return entry.is_local() && page.is_local();
  return entry.remote->matches(*page.url);
}

bool any_glob_matches(const std::vector<std::string>& globs, std::string_view label) {
  return std::any_of(globs.begin(), globs.end(),
                     [&](const std::string& glob) { return url::glob_match(glob, label); });
}

struct FoundPermission {
  std::string_view manifest_key;
  const CommandPermission* permission = nullptr;
};

// "allow-x" names a permission of the program's own manifest; "key:allow-x"
// one of the manifest "key" (keys may themselves hold colons).
std::optional<FoundPermission> find_permission(const PermissionManifests& manifests,
                                               std::string_view identifier) {
  std::string_view key = kAppManifestKey;
  std::string_view name = identifier;
  // The last colon splits the identifier, so "core:app:allow-version" looks up "allow-version" in
  // "core:app". Without a colon, the program's own manifest is used. Only the permissions map is
  // searched.
  if (size_t colon = identifier.rfind(':'); colon != std::string_view::npos) {
    key = identifier.substr(0, colon);
    name = identifier.substr(colon + 1);
  }
  auto manifest = manifests.find(key);
  if (manifest == manifests.end()) return std::nullopt;
  auto permission = manifest->second.permissions.find(name);
  if (permission == manifest->second.permissions.end()) return std::nullopt;
  return FoundPermission{manifest->first, &permission->second};
}

// Commands of the program's own manifest are keyed by their bare name, those
// of the shell's groups and services "plugin:NAME|command".
std::string command_key(std::string_view manifest_key, const std::string& command) {
  if (manifest_key == kAppManifestKey) return command;
  // Only the "core:" prefix is stripped. Manifest "core:app" with "version" gives
  // "plugin:app|version"; "opener" with "open_url" gives "plugin:opener|open_url".
  if (manifest_key.starts_with("core:")) manifest_key.remove_prefix(5);
  return "plugin:" + std::string(manifest_key) + "|" + command;
}

}  // namespace

platform::Result<RemoteOriginPattern> RemoteOriginPattern::compile(std::string_view source) {
  auto pattern = url::UrlPattern::create_with_wildcard_defaults(source);
  if (!pattern) return platform::Result<RemoteOriginPattern>::failure(pattern.error());
  RemoteOriginPattern out;
  out.source_ = std::string(source);
  out.pattern_ = std::make_shared<const url::UrlPattern>(std::move(*pattern));
  return out;
}

bool RemoteOriginPattern::matches(std::string_view url) const { return pattern_->test(url); }

std::string not_allowed_by_acl(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

PermissionAuthority::PermissionAuthority(PermissionManifests manifests,
                                         ResolvedPermissionTable table, bool has_app_manifest)
    : manifests_(std::move(manifests)),
      has_app_manifest_(has_app_manifest),
      table_(std::move(table)) {}

bool PermissionAuthority::governs(std::string_view command, const CallerPage& page) const {
  if (command == kChannelFetchCommand) return false;
  // The channel fetch command is never governed. Without the program's manifest, only plugin
  // commands and calls from remote pages are checked, so a bare command from a local page is not
  // governed.
  return has_app_manifest_ || command.starts_with("plugin:") || !page.is_local();
}

Admission PermissionAuthority::resolve_access(std::string_view command,
                                              std::string_view window_label,
                                              std::string_view webview_label,
                                              const CallerPage& page) const {
  std::lock_guard lock(mutex_);
  // Ungoverned calls return a default Admission with no entries.
  if (!governs(command, page)) return {};

  Admission refused{{}, platform::Status::failure(not_allowed_by_acl(command))};
  // Denial checks only the page context, not the window or web-view labels, and it wins over any
  // allowed entry.
  if (auto denied = table_.denied.find(command); denied != table_.denied.end()) {
    for (const auto& entry : denied->second) {
      if (context_matches(entry.context, page)) return refused;
    }
  }
  auto allowed = table_.allowed.find(command);
  if (allowed == table_.allowed.end()) return refused;
  Admission admitted;
  for (const auto& entry : allowed->second) {
    if (context_matches(entry.context, page) &&
        (any_glob_matches(entry.webview_globs, webview_label) ||
         any_glob_matches(entry.window_globs, window_label))) {
      admitted.entries.push_back(entry);
    }
  }
  return admitted.entries.empty() ? refused : admitted;
}

platform::Status PermissionAuthority::add_runtime_capability(const RuntimePermissionSet& set) {
  // Everything is resolved before the table is touched, so a failing set adds nothing.
  std::vector<FoundPermission> permissions;
  for (const auto& identifier : set.permissions) {
    auto permission = find_permission(manifests_, identifier);
    if (!permission) {
      return platform::Status::failure("permission `" + identifier + "` of capability `" +
                                       set.identifier + "` does not exist");
    }
    permissions.push_back(*permission);
  }
  std::vector<PageContext> contexts;
  if (set.local) contexts.push_back(PageContext::local());
  for (const auto& source : set.remote_urls.value_or(std::vector<std::string>{})) {
    auto pattern = RemoteOriginPattern::compile(source);
    if (!pattern) {
      return platform::Status::failure("remote URL pattern `" + source + "` of capability `" +
                                       set.identifier + "` does not compile: " + pattern.error());
    }
    contexts.push_back(PageContext::for_remote(std::move(*pattern)));
  }
  // The platform test comes after validation, so a set for another platform with a bad identifier
  // still fails.
  if (!applies_here(set.platforms)) return {};

  auto append = [&](CommandTable& table, std::string_view manifest_key,
                    const std::string& command) {
    // operator[] creates the key even when contexts is empty (local false and no remote URLs).
    // That leaves an empty list, which admits nothing.
    auto& list = table[command_key(manifest_key, command)];
    for (const auto& context : contexts) {
      list.push_back({context, set.windows, set.webviews, std::nullopt});
    }
  };
  // The lock is taken only for the appends. All reading above uses manifests_, which is const.
  std::lock_guard lock(mutex_);
  for (const auto& [manifest_key, permission] : permissions) {
    // A permission restricted to another platform is skipped on its own; the rest of the set is
    // still added.
    if (!applies_here(permission->platforms)) continue;
    for (const auto& command : permission->allowed_commands) {
      append(table_.allowed, manifest_key, command);
    }
    for (const auto& command : permission->denied_commands) {
      append(table_.denied, manifest_key, command);
    }
  }
  return {};
}

ResolvedPermissionTable PermissionAuthority::table() const {
  std::lock_guard lock(mutex_);
  // The table is returned by value, so the caller's copy stays whole after the lock is released.
  return table_;
}

}  // namespace zelvane::context
