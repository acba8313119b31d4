#include "src/startup.h"

#include <memory>
#include <thread>

#include "context/app_context.h"
#include "context/manifests.h"
#include "platform/paths.h"
#include "src/downloads.h"
#include "src/page_policies.h"
#include "src/scripts.h"
#include "src/service_urls.h"
#include "src/settings.h"
#include "src/tray.h"
#include "src/updates.h"

namespace zelvane {

std::string user_agent(std::string_view version, std::string_view platform_word) {
  return std::string(kUserAgentBase) + " Zelvane/" + std::string(version) + " (" +
         std::string(platform_word) + ")";
}

bool start_visible(const std::vector<std::string>& args, bool minimize_to_tray) {
  for (const std::string& arg : args) {
    if (arg == "--autostart") return !minimize_to_tray;
  }
  return true;
}

platform::Status setup_app(platform::App& app) {
  const context::AppContext& ctx = app.state<context::AppContext>();

  // Settings, read from the configuration folder.
  app.manage(std::shared_ptr<SettingsStore>(
      load_settings(platform::app_config_dir(ctx.config.identifier))));
  auto& store = app.state<SettingsStore>();

  // A build aimed at another origin admits the commands of that origin too.
  const std::string origin = base_origin_text();
  if (origin != kDefaultOrigin) {
    platform::Status added =
        ctx.authority->add_runtime_capability(context::site_override_set(origin));
    if (!added) return added;
  }

  // A start at login with minimize-to-tray on shows only the tray icon.
  const bool visible = start_visible(app.args(), store.snapshot().minimize_to_tray);

  // The version text, the start page and the splash page that leads to it.
  const std::string version = ctx.package_info.version_text();
  const std::string start = start_url().href();
  const std::string splash = splash_url(start).href();

  // Page scripts, in this order: the bridge object, then the keyboard shortcuts.
  std::vector<std::string> scripts = {bridge_object_script(kPlatformWord, version, start),
                                      keyboard_script(false)};

  // Window "main", showing the splash page first.
  const platform::Rgba background{16, 19, 21, 255};
  platform::WebviewWindowOptions options;
  options.label = std::string(kMainWindow);
  options.url = splash;
  options.title = "Zelvane";
  options.user_agent = user_agent(version, kPlatformWord);
  options.inner_size = {1280, 800};
  options.min_inner_size = platform::Size{940, 500};
  options.visible = visible;
  options.background = background;
  options.webview_background = background;
  options.init_scripts = std::move(scripts);
  options.on_page_load = on_page_load;
  options.on_navigation = on_navigation;
  options.navigation_stays = [](const url::Url& url) { return navigation_stays(url); };
  options.on_new_window = [&app](const url::Url& url, const platform::NewWindowFeatures& features) {
    return on_new_window(app, url, features);
  };
  options.on_download = on_download;
  auto window = app.build_window(std::move(options));
  if (!window) return window.status();

  // The saved zoom, applied before the first page has loaded.
  if (auto main = app.window(std::string(kMainWindow))) apply_saved_zoom(*main);

  // The tray icon without the unread dot, and its menu.
  auto menu = build_tray_menu(app);
  if (!menu) return menu.status();
  platform::TrayOptions tray;
  tray.id = std::string(kTrayId);
  tray.icon = tray_icon_image(false);
  tray.tooltip = "Zelvane";
  tray.menu = std::move(*menu);
  tray.menu_on_left_click = false;
  tray.on_menu_event = on_tray_menu_event;
  tray.on_icon_event = on_tray_icon_event;
  auto built = app.build_tray(std::move(tray));
  if (!built) return built.status();

  // The update thread: the first check, then one every few hours.
  std::thread(update_thread_main, &app).detach();
  return platform::Status();
}

void on_second_instance(platform::App& app, const std::vector<std::string>& /*args*/,
                        const std::string& /*cwd*/) {
  show_main_window(app);
}

void show_main_window(platform::App& app) {
  auto window = app.window(std::string(kMainWindow));
  if (!window) return;
  window->unminimize();
  window->show();
  window->focus();
}

}  // namespace zelvane
