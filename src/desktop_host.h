// The page commands' view of the desktop: a `CommandHost` over the platform's
// application and window, and the bridge hooks that admit and dispatch calls.
#pragma once

#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/command_bridge.h"
#include "src/commands.h"

namespace zelvane {

// Shown to the page when a window operation has no window to act on.
inline constexpr std::string_view kNotOwnWebview =
    "the calling web view is not the only web view of a window";

class DesktopHost : public CommandHost {
 public:
  // `window` is the calling window; null when it is gone.
  DesktopHost(platform::App& app, std::shared_ptr<platform::Window> window);

  platform::Status check_calling_window() override;

  platform::Status set_webview_zoom(double factor) override;
  platform::Result<std::string> get_webview_url() override;
  // Loads `url`; when it names the page already shown (apart from the
  // fragment) the page is reloaded instead, since the engine would treat the
  // load as a jump within the same document.
  platform::Status navigate_webview(const std::string& url) override;

  platform::Status minimize_window() override;
  platform::Status maximize_window() override;
  platform::Status unmaximize_window() override;
  platform::Status start_window_drag() override;
  platform::Status close_window() override;
  platform::Result<bool> is_window_maximized() override;
  platform::Result<bool> is_window_focused() override;

  platform::Status enable_autostart() override;
  platform::Status disable_autostart() override;
  platform::Result<bool> is_autostart_enabled() override;

  SettingsStore* settings_store() override;
  std::string version_text() override;

  bool has_updates() override;
  std::string update_status_json() override;
  void start_update_check() override;
  platform::Status restart_to_update() override;

  void set_unread(std::uint32_t count) override;
  platform::Status set_push_to_talk(const std::optional<std::string>& code) override;
  platform::Status reveal_download() override;

  void spawn(std::function<void()> task) override;

 private:
  platform::App& app_;
  std::shared_ptr<platform::Window> window_;
};

// Whether loading `target` while `current` is shown stays in the same
// document: equal apart from the fragment, and `target` has one.
bool same_document_load(std::string_view current, std::string_view target);

// The script that makes the page go to `target` and load it afresh.
std::string reload_at_script(std::string_view target);

// Admission through the context's permission authority (the caller is local
// on the shell's local origin, remote otherwise), then `dispatch_command` with
// a `DesktopHost` for the calling window.
platform::CommandBridgeHooks command_bridge_hooks(platform::App& app);

}  // namespace zelvane
