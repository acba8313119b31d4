/*
 * Tests the permission authority that decides whether a command called from a given window, web
 * view and page may run. built_in_authority() pairs the built-in manifests with the built-in
 * resolved table, and check() sends it a list of calls. For each call it compares either the exact
 * refusal message or the admitting entries, which describe() turns into strings such as "local
 * w:main". Other tests cover the URL pattern matcher, the shape of the built-in table, runtime
 * additions (site overrides, web-view globs, denials, platform filters) and failed additions,
 * which must leave the table as it was.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "context/manifests.h"

namespace zelvane::context {
namespace {

// Each call builds a fresh authority, so runtime capabilities added in one test never reach
// another.
PermissionAuthority built_in_authority() {
  return PermissionAuthority(build_permission_manifests(), build_resolved_table(), true);
}

std::string describe(const ResolvedCommandEntry& e) {
  std::string out = e.context.is_local() ? "local" : "remote " + e.context.remote->source();
  for (const auto& w : e.window_globs) out += " w:" + w;
  for (const auto& v : e.webview_globs) out += " v:" + v;
  return out;
}

// Keeps the entries in the order the authority returned them, so the tests also check the order of
// the admitting entries, not only which ones there are.
std::vector<std::string> describe(const std::vector<ResolvedCommandEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(describe(e));
  return out;
}

// One expected outcome; an empty admitted_by means the call must be refused.
struct Call {
  std::string command;
  std::string window;
  std::optional<std::string> url;  // nothing: local page
  // The admitting entries, or empty for a refusal.
  std::vector<std::string> admitted_by;
};

// Passes the window label as both the window and the web-view label. A refusal must yield exactly
// "Command <name> not allowed by ACL" and no entries; if the call was admitted instead, the string
// "admitted" is compared, so the failure names the mistake.
void check(const PermissionAuthority& authority, const std::vector<Call>& calls) {
  for (const auto& c : calls) {
    SCOPED_TRACE(c.command + " in " + c.window + " from " + c.url.value_or("local"));
    // Without a URL the caller is a local page; with one it is a remote page at that URL.
    CallerPage page = c.url ? CallerPage::remote(*c.url) : CallerPage::local();
    Admission a = authority.resolve_access(c.command, c.window, c.window, page);
    if (c.admitted_by.empty()) {
      EXPECT_EQ(a.admitted() ? "admitted" : a.status.error(),
                "Command " + c.command + " not allowed by ACL");
      EXPECT_TRUE(a.entries.empty());
    } else {
      EXPECT_TRUE(a.admitted()) << a.status.error();
      EXPECT_EQ(describe(a.entries), c.admitted_by);
    }
  }
}

// Every built-in command carries exactly these two entries, in this order: local pages in window
// "main", and remote pages under the default origin in "main".
const std::string kLocalMain = "local w:main";
const std::string kDefaultMain = "remote https://zelvane.app/* w:main";

TEST(RemoteOriginPattern, EmptyPartsMatchAnything) {
  struct Case {
    std::string source;
    std::string url;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"https://zelvane.app/*", "https://zelvane.app/", true},
      {"https://zelvane.app/*", "https://zelvane.app/a/b?q=1#h", true},
      {"https://zelvane.app/*", "https://zelvane.app:444/a", false},
      {"https://zelvane.app", "https://zelvane.app/a/b?q=1#h", true},
      {"https://zelvane.app/", "https://zelvane.app/a/b?q=1#h", true},
      {"https://zelvane.app/app", "https://zelvane.app/app?q=1#h", true},
      {"https://zelvane.app/app", "https://zelvane.app/app/x", false},
      {"https://zelvane.app/app?#", "https://zelvane.app/app?q=1#h", true},
      {"https://zelvane.app/app?#", "https://zelvane.app/other", false},
      {"https://zelvane.app/a?x=1", "https://zelvane.app/a?x=1#h", true},
      {"https://zelvane.app/a?x=1", "https://zelvane.app/a?x=2", false},
      {"http://127.0.0.1:47615/*", "http://127.0.0.1:47615/channels/@me", true},
      {"http://127.0.0.1:47615/*", "http://127.0.0.1/channels/@me", false},
      {"https://zelvane.app/*", "not a url", false},
  };
  for (const auto& c : cases) {
    auto pattern = RemoteOriginPattern::compile(c.source);
    ASSERT_TRUE(pattern) << c.source;
    // compile keeps the source text unchanged, which describe() relies on.
    EXPECT_EQ(pattern->source(), c.source);
    EXPECT_EQ(pattern->matches(c.url), c.matches) << c.source << " " << c.url;
  }
  auto broken = RemoteOriginPattern::compile("https://zelvane.app/(");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
}

// Walks the table's map order alongside kAppCommands, so that list must name the table's commands
// in the same order. Each command holds exactly [local main, default remote main], and the table
// has no denials and no scopes.
TEST(Admission, BuiltInTable) {
  const ResolvedPermissionTable table = build_resolved_table();
  ASSERT_EQ(table.allowed.size(), 17u);
  auto key = table.allowed.begin();
  for (auto command : kAppCommands) {
    EXPECT_EQ(key->first, command);
    EXPECT_EQ(describe(key->second), (std::vector<std::string>{kLocalMain, kDefaultMain}));
    ++key;
  }
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
}

// Admitted: a local call in "main", and remote calls under the default origin, including a bare
// host and an explicit ":443". Refused: http, port 8443, other hosts, a subdomain, a host with a
// suffix, a custom-scheme URL, any label other than exactly "main" (case and prefix count), an
// empty label, commands absent from the table (plugin-prefixed ones and start_dragging), and
// permission identifiers sent as commands.
TEST(Admission, BuiltInCalls) {
  check(built_in_authority(),
        {
            {"window_control", "main", std::nullopt, {kLocalMain}},
            {"set_unread", "main", "https://zelvane.app/channels/@me", {kDefaultMain}},
            {"set_unread", "main", "https://zelvane.app/a/b?x=1&y=%20#frag", {kDefaultMain}},
            {"set_unread", "main", "https://zelvane.app", {kDefaultMain}},
            {"set_unread", "main", "https://zelvane.app:443/x", {kDefaultMain}},
            {"set_unread", "main", "http://zelvane.app/channels/@me", {}},
            {"set_unread", "main", "https://zelvane.app:8443/channels/@me", {}},
            {"set_unread", "main", "https://other.app/channels/@me", {}},
            {"set_unread", "main", "https://www.zelvane.app/channels/@me", {}},
            {"set_unread", "main", "https://zelvane.app.example.com/", {}},
            {"set_unread", "main", "zelvane://localhost/index.html", {}},
            {"set_unread", "settings", std::nullopt, {}},
            {"set_unread", "main-2", "https://zelvane.app/channels/@me", {}},
            {"set_unread", "Main", std::nullopt, {}},
            {"app_zoom", "", std::nullopt, {}},
            {"start_dragging", "main", std::nullopt, {}},
            {"plugin:window|start_dragging", "main", "https://zelvane.app/x", {}},
            {"plugin:updater|check", "main", std::nullopt, {}},
            {"plugin:opener|open_url", "main", std::nullopt, {}},
            {"allow-set-unread", "main", std::nullopt, {}},
            {"no_such_command", "main", std::nullopt, {}},
        });
}

// The channel fetch command is admitted for any labels and any remote page, and no entry is
// involved, so it bypasses the table.
TEST(Admission, ChannelFetchIsNotGoverned) {
  Admission a = built_in_authority().resolve_access(kChannelFetchCommand, "any", "any",
                                                    CallerPage::remote("https://example.com/"));
  EXPECT_TRUE(a.admitted());
  EXPECT_TRUE(a.entries.empty());
}

TEST(Admission, SiteOverrideForAnotherPort) {
  PermissionAuthority authority = built_in_authority();
  ASSERT_TRUE(authority.add_runtime_capability(site_override_set("http://127.0.0.1:47615")));
  const std::string override_remote = "remote http://127.0.0.1:47615/* w:main";
  const ResolvedPermissionTable table = authority.table();
  ASSERT_EQ(table.allowed.size(), 17u);
  for (const auto& [key, entries] : table.allowed) {
    EXPECT_EQ(describe(entries),
              (std::vector<std::string>{kLocalMain, kDefaultMain, kLocalMain, override_remote}))
        << key;
  }
  check(authority,
        {
            {"set_unread", "main", "http://127.0.0.1:47615/channels/@me?q#f", {override_remote}},
            {"set_unread", "main", "http://127.0.0.1/channels/@me", {}},
            {"set_unread", "main", "http://127.0.0.1:47616/channels/@me", {}},
            {"set_unread", "other", "http://127.0.0.1:47615/channels/@me", {}},
            {"set_unread", "main", "https://zelvane.app/channels/@me", {kDefaultMain}},
            {"window_control", "main", std::nullopt, {kLocalMain, kLocalMain}},
        });
}

TEST(Admission, RuntimeAdditions) {
  PermissionAuthority authority = built_in_authority();

  // Grants only through web-view globs, with no window globs.
  RuntimePermissionSet webviews;
  webviews.identifier = "webviews";
  webviews.local = true;
  webviews.webviews = {"view-*"};
  webviews.permissions = {"allow-app-zoom", "core:window:allow-start-dragging"};
  ASSERT_TRUE(authority.add_runtime_capability(webviews));
  // A web-view glob admits regardless of the window label.
  EXPECT_TRUE(authority.resolve_access("app_zoom", "x", "view-1", CallerPage::local()).admitted());
  EXPECT_TRUE(
      authority.resolve_access("plugin:window|start_dragging", "x", "view-1", CallerPage::local())
          .admitted());
  // Refused: "other" does not match "view-*", and no grant names window "x".
  EXPECT_FALSE(authority.resolve_access("app_zoom", "x", "other", CallerPage::local()).admitted());

  // Denials win over grants and ignore labels, but only for a matching page context.
  RuntimePermissionSet deny;
  deny.identifier = "deny";
  deny.local = true;
  deny.windows = {"nowhere"};
  deny.permissions = {"deny-set-unread"};
  ASSERT_TRUE(authority.add_runtime_capability(deny));
  // The local call is refused even though kLocalMain would admit it; the remote call still lists
  // only kDefaultMain, because the denial is local only.
  check(authority, {
                       {"set_unread", "main", std::nullopt, {}},
                       {"set_unread", "main", "https://zelvane.app/x", {kDefaultMain}},
                   });

  // Other platforms only: nothing is added.
  RuntimePermissionSet elsewhere = webviews;
  elsewhere.platforms = std::vector<std::string>{"windows", "macOS"};
  elsewhere.permissions = {"allow-desktop-state"};
  ASSERT_TRUE(authority.add_runtime_capability(elsewhere));
  EXPECT_EQ(authority.table().allowed.find("desktop_state")->second.size(), 2u);
}

// Each case fails for a different reason: an unknown permission next to a valid one, an unknown
// identifier in a known manifest, an unknown manifest prefix, a permission placed directly under
// "core", which holds none, and a URL pattern that does not compile. The error message must quote
// the offending text.
TEST(Admission, RuntimeAdditionErrorsLeaveTheTable) {
  PermissionAuthority authority = built_in_authority();
  struct Case {
    std::vector<std::string> permissions;
    std::vector<std::string> remote;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {{"allow-set-unread", "allow-nothing"}, {}, "allow-nothing"},
      {{"core:window:allow-nothing"}, {}, "core:window:allow-nothing"},
      {{"nomanifest:allow-set-unread"}, {}, "nomanifest:allow-set-unread"},
      {{"core:allow-version"}, {}, "core:allow-version"},
      {{"allow-set-unread"}, {"https://a.example/(unclosed"}, "https://a.example/(unclosed"},
  };
  for (const auto& c : cases) {
    RuntimePermissionSet set;
    set.identifier = "broken";
    set.local = true;
    set.windows = {"main"};
    set.remote_urls = c.remote;
    set.permissions = c.permissions;
    auto status = authority.add_runtime_capability(set);
    ASSERT_FALSE(status) << c.error_part;
    EXPECT_NE(status.error().find(c.error_part), std::string::npos) << status.error();
  }
  // The counts are unchanged after all five failures, so a failed set adds nothing at all, not
  // even its valid "allow-set-unread".
  const ResolvedPermissionTable table = authority.table();
  EXPECT_EQ(table.allowed.size(), 17u);
  EXPECT_EQ(table.allowed.find("set_unread")->second.size(), 2u);
}

}  // namespace
}  // namespace zelvane::context
