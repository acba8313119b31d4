/*
 * Implements `CommandHost` over one app and one optional window, and builds the bridge hooks that
 * admit and dispatch page calls. The admit hook asks the `AppContext` authority whether a command
 * is allowed for the calling window and the page origin. The dispatch hook builds a `DesktopHost`
 * around `app.window(label)` for each call and hands it to `dispatch_command`. Window methods
 * forward to that window, while autostart, settings, updates and the rest go through app plugins,
 * states and helper functions.
 */
#include "src/desktop_host.h"

#include <utility>

#include "context/app_context.h"
#include "platform/autostart.h"
#include "platform/task_runner.h"
#include "src/downloads.h"
#include "src/json_text.h"
#include "src/ptt.h"
#include "src/states.h"
#include "src/tray.h"
#include "src/updates.h"

namespace zelvane {
namespace {

platform::AutostartPlugin& autostart(platform::App& app) {
  auto* plugin = app.plugin<platform::AutostartPlugin>();
  // A missing plugin aborts the program rather than returning an error from the autostart methods.
  if (plugin == nullptr) platform::fatal("state AutostartPlugin is not registered");
  return *plugin;
}

// "a/b#x" gives "a/b"; with no '#', `find` returns npos and the whole URL is kept.
std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

}  // namespace

DesktopHost::DesktopHost(platform::App& app, std::shared_ptr<platform::Window> window)
    : app_(app), window_(std::move(window)) {}

platform::Status DesktopHost::check_calling_window() {
  // No window for the label: the window methods dereference `window_` unchecked, so this must pass
  // first.
  if (!window_) return platform::Status::failure(std::string(kNotOwnWebview));
  return {};
}

// The window operations below run only after check_calling_window passed.

platform::Status DesktopHost::set_webview_zoom(double factor) { return window_->set_zoom(factor); }

platform::Result<std::string> DesktopHost::get_webview_url() { return window_->url(); }

platform::Status DesktopHost::navigate_webview(const std::string& url) {
  platform::Result<std::string> current = window_->url();
  // A load that differs only in the fragment would not reload the document, so a script forces the
  // reload instead.
  if (current && same_document_load(*current, url)) {
    return window_->evaluate_script(reload_at_script(url));
  }
  return window_->navigate(url);
}

platform::Status DesktopHost::minimize_window() { return window_->minimize(); }
platform::Status DesktopHost::maximize_window() { return window_->maximize(); }
platform::Status DesktopHost::unmaximize_window() { return window_->unmaximize(); }
platform::Status DesktopHost::start_window_drag() { return window_->start_drag(); }
platform::Status DesktopHost::close_window() { return window_->close(); }
platform::Result<bool> DesktopHost::is_window_maximized() { return window_->is_maximized(); }
platform::Result<bool> DesktopHost::is_window_focused() { return window_->is_focused(); }

platform::Status DesktopHost::enable_autostart() { return autostart(app_).enable(); }
platform::Status DesktopHost::disable_autostart() { return autostart(app_).disable(); }
platform::Result<bool> DesktopHost::is_autostart_enabled() { return autostart(app_).is_enabled(); }

SettingsStore* DesktopHost::settings_store() { return app_.try_state<SettingsStore>(); }

std::string DesktopHost::version_text() { return app_.config().version; }

bool DesktopHost::has_updates() { return app_.try_state<Updates>() != nullptr; }
std::string DesktopHost::update_status_json() {
  // Assumes `Updates` is registered; the command bodies check `has_updates` first.
  return update_status_to_json(update_status_snapshot(app_.state<Updates>()));
}
void DesktopHost::start_update_check() { spawn_update_check(app_); }
platform::Status DesktopHost::restart_to_update() { return zelvane::restart_to_update(app_); }

void DesktopHost::set_unread(std::uint32_t count) { zelvane::set_unread(app_, count); }

platform::Status DesktopHost::set_push_to_talk(const std::optional<std::string>& code) {
  return zelvane::set_push_to_talk(app_, code);
}

platform::Status DesktopHost::reveal_download() { return zelvane::reveal_download(app_); }

void DesktopHost::spawn(std::function<void()> task) {
  platform::TaskRunner::shared().spawn(std::move(task));
}

bool same_document_load(std::string_view current, std::string_view target) {
  // A target without '#' is never same-document, even when it equals `current`, so it gets a
  // normal navigation.
  return target.find('#') != std::string_view::npos &&
         without_fragment(current) == without_fragment(target);
}

std::string reload_at_script(std::string_view target) {
  // JSON quoting turns the URL into a valid script string literal.
  const std::string quoted = json_string_text(target);
  return "location.replace(" + quoted + ");location.reload();";
}

platform::CommandBridgeHooks command_bridge_hooks(platform::App& app) {
  platform::CommandBridgeHooks hooks;
  hooks.admit = [&app](const std::string& window_label, const std::string& url,
                       const std::string& command) -> platform::Status {
    const auto* ctx = app.try_state<context::AppContext>();
    // With no context or authority, every command is refused.
    if (ctx == nullptr || !ctx->authority) {
      return platform::Status::failure(platform::not_allowed_text(command));
    }
    const context::CallerPage page = platform::is_local_origin_url(url)
                                         ? context::CallerPage::local()
                                         : context::CallerPage::remote(url);
    // A window with a web view: both carry the window's label.
    context::Admission admission =
        ctx->authority->resolve_access(command, window_label, window_label, page);
    return admission.status;
  };
  hooks.dispatch = [&app](platform::BridgeCall call) -> bool {
    // The host lives only for this call, which is why async bodies are given no host.
    DesktopHost host(app, app.window(call.window_label));
    return dispatch_command(std::move(call), host);
  };
  return hooks;
}

}  // namespace zelvane
