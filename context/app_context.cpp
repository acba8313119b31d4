/*
 * Builds the application context from fixed data. The configuration gets product, packaging and
 * updater settings; the embedded assets move onto the heap behind the provider interface. The
 * built-in version is parsed into the package info, and the permission authority is assembled from
 * the generated manifests and resolved table. updater_config reads the build settings, so
 * whichever variant an executable links decides the endpoint and key.
 */
#include "context/app_context.h"

#include <stdexcept>
#include <string_view>

#include "context/build_settings.h"
#include "context/manifests.h"

namespace zelvane::context {
namespace {

// The project's version, from CMake.
constexpr std::string_view kVersion = ZELVANE_VERSION;

}  // namespace

const nlohmann::json* AppConfig::plugin_config(std::string_view service) const {
  // The map's std::less<> comparator lets a string_view search it without building a string.
  auto it = plugins.find(service);
  return it == plugins.end() ? nullptr : &it->second;
}

nlohmann::json updater_config() {
  nlohmann::json config = nlohmann::json::object();
  config["endpoints"] = nlohmann::json::array({std::string(build_settings::updater_endpoint())});
  config["pubkey"] = std::string(build_settings::updater_pubkey());
  config["windows"] = {{"installMode", "passive"}};
  return config;
}

AppContext build_app_context(EmbeddedAssets assets) {
  AppContext ctx;
  AppConfig& c = ctx.config;
  c.product_name = "Zelvane";
  c.version = std::string(kVersion);
  c.identifier = "com.quarnel.desktop";
  c.frontend_dir = "splash";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.bundle.rpm_release = "1";
  c.bundle.minimum_system_versions = {"10.13", "15.0"};
  c.bundle.disk_image_width = 660;
  c.bundle.disk_image_height = 400;
  c.bundle.disk_image_app_position = {180, 170};
  c.bundle.disk_image_applications_position = {480, 170};
  c.plugins.emplace("updater", updater_config());

  ctx.assets = std::make_unique<EmbeddedAssets>(std::move(assets));

  // The version is fixed at build time, so a parse failure means a broken build, not bad input.
  auto version = parse_semver(kVersion);
  if (!version) throw std::logic_error("built-in version is not a semantic version");
  ctx.package_info =
      PackageInfo{"Zelvane", std::move(*version), "", "Zelvane desktop app", "quarnel-desktop"};

  PermissionManifests manifests = build_permission_manifests();
  ResolvedPermissionTable table = build_resolved_table();
  // Checked before the manifests are moved into the authority.
  bool has_app_manifest = manifests.contains(kAppManifestKey);
  ctx.authority = std::make_unique<PermissionAuthority>(std::move(manifests), std::move(table),
                                                        has_app_manifest);
  ctx.default_window_icon = built_in_window_icon();
  return ctx;
}

}  // namespace zelvane::context
