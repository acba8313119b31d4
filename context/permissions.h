// Page-command permissions: the manifests that describe which permissions
// exist, the resolved table that says which command may be called from which
// window and kind of page, and the authority that admits calls against it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace zelvane::url {
class UrlPattern;
}

namespace zelvane::context {

// One permission of a manifest. Only the stock "allow-default-urls" carries
// scope entries; nothing in this build sets a description, platforms or a
// version.
struct CommandPermission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::json>> scope_allowed;
  std::optional<std::vector<nlohmann::json>> scope_denied;
  // When present, the permission applies only on these platforms ("linux", ...).
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

// A named group of permissions. Members name a permission or set of the same
// manifest by identifier, or one of another manifest as "key:identifier".
// Member order is data, not sorted.
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  // Ordered by identifier, byte order.
  std::map<std::string, CommandPermission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// Manifest key -> manifest, ordered by key in byte order.
using PermissionManifests = std::map<std::string, PermissionManifest, std::less<>>;

// Key of the program's own manifest; its permissions are named without prefix.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// The shell's own command for fetching channel data, which admission never
// governs while the program's own manifest is present.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

// A compiled remote-origin URL pattern. An absent or empty search or hash
// becomes "*", and an absent or empty pathname or "/" becomes "*". Copies
// share one compiled pattern.
class RemoteOriginPattern {
 public:
  // The reason when the source does not compile.
  static platform::Result<RemoteOriginPattern> compile(std::string_view source);

  const std::string& source() const { return source_; }
  // Whether the full URL text `url` matches the pattern; a URL that does not
  // parse matches nothing.
  bool matches(std::string_view url) const;

 private:
  std::string source_;
  std::shared_ptr<const url::UrlPattern> pattern_;
};

// The kind of page an entry of the resolved table grants: the shell's own
// local pages, or remote pages whose URL matches a pattern.
struct PageContext {
  std::optional<RemoteOriginPattern> remote;  // nothing: local

  static PageContext local() { return {}; }
  static PageContext for_remote(RemoteOriginPattern pattern) { return {std::move(pattern)}; }
  bool is_local() const { return !remote.has_value(); }
};

// The page a call comes from: local (served by the shell at its own local
// origin or through a scheme it serves itself), or remote with its current URL.
struct CallerPage {
  std::optional<std::string> url;  // nothing: local

  static CallerPage local() { return {}; }
  static CallerPage remote(std::string url_text) { return {std::move(url_text)}; }
  bool is_local() const { return !url.has_value(); }
};

// One grant of one command. Label globs are shell-style wildcard patterns.
struct ResolvedCommandEntry {
  PageContext context;
  std::vector<std::string> window_globs;
  std::vector<std::string> webview_globs;
  std::optional<std::uint64_t> scope_id;
};

struct ResolvedScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// Command key ("set_unread" for the program's own commands, "plugin:NAME|cmd"
// for a service's) -> its grants, in the order added.
using CommandTable = std::map<std::string, std::vector<ResolvedCommandEntry>, std::less<>>;

struct ResolvedPermissionTable {
  CommandTable allowed;
  CommandTable denied;
  std::map<std::uint64_t, ResolvedScope> command_scopes;
  std::map<std::string, ResolvedScope, std::less<>> global_scopes;
};

// Input of a run-time addition.
struct RuntimePermissionSet {
  std::string identifier;
  std::string description;
  bool local = false;
  std::optional<std::vector<std::string>> remote_urls;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::vector<std::string>> platforms;
  // Identifiers; without a "key:" prefix they name a permission of "__app-acl__".
  std::vector<std::string> permissions;
};

// Outcome of admitting one call: the copies of the entries that admitted it,
// or a failed status with the refusal text "Command {name} not allowed by ACL".
struct Admission {
  std::vector<ResolvedCommandEntry> entries;
  platform::Status status;

  bool admitted() const { return status.ok(); }
};

// The refusal text for `command`.
std::string not_allowed_by_acl(std::string_view command);

// Holds the manifests and the live resolved table behind one lock. Admission
// and the run-time addition may be called from any thread.
class PermissionAuthority {
 public:
  PermissionAuthority(PermissionManifests manifests, ResolvedPermissionTable table,
                      bool has_app_manifest);

  // Admits or refuses `command` called from the web view `webview_label` in
  // the window `window_label` by `page`:
  // 1. a denied entry whose page context matches refuses the call;
  // 2. otherwise the allowed entries whose page context matches and of which
  //    a web-view glob matches the web-view label or a window glob matches the
  //    window label are kept; none kept (or no key) refuses the call, else it
  //    is admitted with copies of the kept entries in table order.
  // Calls that the rule does not govern are admitted with no entries.
  Admission resolve_access(std::string_view command, std::string_view window_label,
                           std::string_view webview_label, const CallerPage& page) const;

  // Resolves `set` against the manifests and appends its grants to the live
  // table. On error (a permission that does not exist, a remote pattern that
  // does not compile) fails with the reason and leaves the table unchanged.
  // A set restricted to other platforms adds nothing.
  platform::Status add_runtime_capability(const RuntimePermissionSet& set);

  // Never changes after construction, so no lock is needed to read it.
  const PermissionManifests& manifests() const { return manifests_; }
  bool has_app_manifest() const { return has_app_manifest_; }
  // A copy of the live table, taken under the lock.
  ResolvedPermissionTable table() const;

 private:
  bool governs(std::string_view command, const CallerPage& page) const;

  const PermissionManifests manifests_;
  const bool has_app_manifest_;
  mutable std::mutex mutex_;
  ResolvedPermissionTable table_;
};

}  // namespace zelvane::context
