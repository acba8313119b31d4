/*
 * Checks the app context built from the embedded assets: package and config values against
 * build-time macros, the updater as the only plugin setting, the default window icon, asset
 * serving, and the authority's manifests and table. context() builds the context once in a
 * function-local static, and every test reads that one instance. The SemVer test lists the strings
 * parse_semver accepts and rejects, and the canonical text to_string writes back for each accepted
 * one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "context/build_settings.h"
#include "context/semver.h"

namespace zelvane::context {
namespace {

// The static is built on the first call and shared by every test in this file.
const AppContext& context() {
  static const AppContext ctx = build_app_context(EmbeddedAssets());
  return ctx;
}

TEST(AppContext, PackageInfo) {
  const PackageInfo& p = context().package_info;
  // The version is checked both as text and as the parsed value of the same build macro.
  EXPECT_EQ(p.version_text(), ZELVANE_VERSION);
  EXPECT_EQ(p.version, parse_semver(ZELVANE_VERSION));
  EXPECT_EQ(p.name, "Zelvane");
  EXPECT_EQ(p.desktop_file_name(), "Zelvane.desktop");
  EXPECT_EQ(p.package_name, "quarnel-desktop");
  EXPECT_EQ(p.description, "Zelvane desktop app");
  EXPECT_EQ(p.authors, "");
}

TEST(AppContext, Configuration) {
  const AppConfig& c = context().config;
  EXPECT_EQ(c.identifier, "com.quarnel.desktop");
  EXPECT_EQ(c.version, ZELVANE_VERSION);
  EXPECT_EQ(c.product_name, "Zelvane");
  EXPECT_EQ(c.frontend_dir, "splash");
  EXPECT_TRUE(c.windows.empty());
  EXPECT_FALSE(c.security.content_security_policy.has_value());
  EXPECT_FALSE(c.identifier_as_app_id);
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  // Every listed icon path must exist relative to the source directory.
  for (const auto& icon : c.bundle.icons) {
    EXPECT_TRUE(std::filesystem::exists(std::string(ZELVANE_SOURCE_DIR) + "/" + icon)) << icon;
  }
}

TEST(AppContext, UpdaterIsTheOnlyPluginSetting) {
  const AppConfig& c = context().config;
  ASSERT_EQ(c.plugins.size(), 1u);
  EXPECT_EQ(c.plugin_config("global-shortcut"), nullptr);
  EXPECT_EQ(c.plugin_config("window-state"), nullptr);
  const nlohmann::json* updater = c.plugin_config("updater");
  ASSERT_NE(updater, nullptr);
  nlohmann::json expected = {
      {"endpoints", {std::string(build_settings::updater_endpoint())}},
      {"pubkey", std::string(build_settings::updater_pubkey())},
      {"windows", {{"installMode", "passive"}}},
  };
  EXPECT_EQ(*updater, expected);
  EXPECT_EQ(updater->size(), 3u);
  EXPECT_TRUE((*updater)["endpoints"][0].get<std::string>().starts_with("https://"));
  EXPECT_TRUE((*updater)["endpoints"][0].get<std::string>().ends_with("/desktop/latest.json"));
  EXPECT_EQ((*updater)["pubkey"].get<std::string>().size(), 152u);
}

TEST(AppContext, DefaultWindowIcon) {
  const DefaultWindowIcon& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 RGBA bytes = 4096 bytes; a pixel's alpha is at byte pixel*4+3.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The four corners: indexes 0, 31, 992 and 1023 (bottom right) must be fully transparent.
  for (size_t pixel : {0, 31, 31 * 32, 32 * 32 - 1}) {
    EXPECT_EQ(icon.rgba[pixel * 4 + 3], 0) << pixel;
  }
  // The middle of the left edge is the accent tile, opaque.
  constexpr size_t kLeftMiddle = 16 * 32 + 2;
  const auto* left = &icon.rgba[kLeftMiddle * 4];
  EXPECT_EQ(std::vector<int>(left, left + 4), (std::vector<int>{46, 196, 182, 255}));
  // Borrowed, not copied.
  EXPECT_EQ(icon.rgba.data(), built_in_window_icon().rgba.data());
}

// Fetching through the context must give the same bytes as a freshly made EmbeddedAssets.
TEST(AppContext, ServesTheEmbeddedAssets) {
  auto page = context().assets->fetch("/index.html");
  EXPECT_EQ(page, EmbeddedAssets().fetch("/index.html"));
  EXPECT_TRUE(page.has_value());
}

// 16 manifests, matching the key list in the manifest tests, and the 17 built-in commands.
TEST(AppContext, AuthorityHoldsTheOwnManifest) {
  const PermissionAuthority& a = *context().authority;
  EXPECT_TRUE(a.has_app_manifest());
  EXPECT_EQ(a.manifests().size(), 16u);
  EXPECT_EQ(a.table().allowed.size(), 17u);
}

// Accepted: prerelease and build parts, leading zeros in build metadata ("+001"), and a major of
// 18446744073709551615 (2^64−1). Rejected: a leading "v" or space, two or four parts, leading
// zeros in numbers or numeric prerelease identifiers, empty identifiers, "_", a second "+", a
// negative part, an empty string, and 2^64.
TEST(SemVer, ParsesAndWritesCanonically) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;  // nothing: not a version
  };
  const std::vector<Case> cases = {
      {"1.4.0", "1.4.0"},
      {"0.0.0", "0.0.0"},
      {"10.20.30", "10.20.30"},
      {"1.0.0-alpha.1", "1.0.0-alpha.1"},
      {"1.0.0-0.3.7", "1.0.0-0.3.7"},
      {"1.0.0-x-y.7z.92", "1.0.0-x-y.7z.92"},
      {"1.0.0+20130313144700", "1.0.0+20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", "1.0.0-beta+exp.sha.5114f85"},
      {"1.0.0+001", "1.0.0+001"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"v1.4.0", std::nullopt},
      {"1.4", std::nullopt},
      {"1.4.0.0", std::nullopt},
      {"01.4.0", std::nullopt},
      {"1.4.0-01", std::nullopt},
      {"1.4.0-", std::nullopt},
      {"1.4.0+", std::nullopt},
      {"1.4.0-a..b", std::nullopt},
      {"1.4.0-a_b", std::nullopt},
      {"1.4.0+a+b", std::nullopt},
      {" 1.4.0", std::nullopt},
      {"1.-4.0", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_EQ(v.has_value(), c.canonical.has_value()) << c.text;
    if (v) {
      EXPECT_EQ(to_string(*v), *c.canonical);
    }
  }
  // Prerelease and build parts are split at dots into string lists.
  auto v = parse_semver("2.1.3-rc.1+b.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SemVer{2, 1, 3, {"rc", "1"}, {"b", "7"}}));
}

}  // namespace
}  // namespace zelvane::context
