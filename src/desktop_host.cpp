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

OpError error_of(const platform::Status& status) {
  if (status) return std::nullopt;
  return status.error();
}

template <class T>
OpResult<T> result_of(const platform::Result<T>& result) {
  if (result) return OpResult<T>::ok(*result);
  return OpResult<T>::fail(result.error());
}

platform::AutostartPlugin& autostart(platform::App& app) {
  auto* plugin = app.plugin<platform::AutostartPlugin>();
  if (plugin == nullptr) platform::fatal("state AutostartPlugin is not registered");
  return *plugin;
}

std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

}  // namespace

DesktopHost::DesktopHost(platform::App& app, std::shared_ptr<platform::Window> window)
    : app_(app), window_(std::move(window)) {}

OpError DesktopHost::check_calling_window() {
  if (!window_) return std::string(kNotOwnWebview);
  return std::nullopt;
}

// The window operations below run only after check_calling_window passed.

OpError DesktopHost::set_webview_zoom(double factor) { return error_of(window_->set_zoom(factor)); }

OpResult<std::string> DesktopHost::get_webview_url() { return result_of(window_->url()); }

OpError DesktopHost::navigate_webview(const std::string& url) {
  platform::Result<std::string> current = window_->url();
  if (current && same_document_load(*current, url)) {
    return error_of(window_->evaluate_script(reload_at_script(url)));
  }
  return error_of(window_->navigate(url));
}

OpError DesktopHost::minimize_window() { return error_of(window_->minimize()); }
OpError DesktopHost::maximize_window() { return error_of(window_->maximize()); }
OpError DesktopHost::unmaximize_window() { return error_of(window_->unmaximize()); }
OpError DesktopHost::start_window_drag() { return error_of(window_->start_drag()); }
OpError DesktopHost::close_window() { return error_of(window_->close()); }
OpResult<bool> DesktopHost::is_window_maximized() { return result_of(window_->is_maximized()); }
OpResult<bool> DesktopHost::is_window_focused() { return result_of(window_->is_focused()); }

OpError DesktopHost::enable_autostart() { return error_of(autostart(app_).enable()); }
OpError DesktopHost::disable_autostart() { return error_of(autostart(app_).disable()); }
OpResult<bool> DesktopHost::is_autostart_enabled() {
  return result_of(autostart(app_).is_enabled());
}

SettingsStore* DesktopHost::settings_store() { return app_.try_state<SettingsStore>(); }

std::string DesktopHost::version_text() { return app_.config().version; }

bool DesktopHost::has_updates() { return app_.try_state<Updates>() != nullptr; }
std::string DesktopHost::update_status_json() {
  return update_status_to_json(update_status_snapshot(app_.state<Updates>()));
}
void DesktopHost::start_update_check() { spawn_update_check(app_); }
OpError DesktopHost::restart_to_update() { return error_of(zelvane::restart_to_update(app_)); }

void DesktopHost::set_unread(std::uint32_t count) { zelvane::set_unread(app_, count); }

OpError DesktopHost::set_push_to_talk(const std::optional<std::string>& code) {
  return zelvane::set_push_to_talk(app_, code);
}

OpError DesktopHost::reveal_download() { return error_of(zelvane::reveal_download(app_)); }

void DesktopHost::spawn(std::function<void()> task) {
  platform::TaskRunner::shared().spawn(std::move(task));
}

bool same_document_load(std::string_view current, std::string_view target) {
  return target.find('#') != std::string_view::npos &&
         without_fragment(current) == without_fragment(target);
}

std::string reload_at_script(std::string_view target) {
  const std::string quoted = json_string_text(target);
  return "location.replace(" + quoted + ");location.reload();";
}

platform::CommandBridgeHooks command_bridge_hooks(platform::App& app) {
  platform::CommandBridgeHooks hooks;
  hooks.admit = [&app](const std::string& window_label, const std::string& url,
                       const std::string& command) -> std::optional<std::string> {
    const auto* ctx = app.try_state<context::AppContext>();
    if (ctx == nullptr || !ctx->authority) return platform::not_allowed_text(command);
    const context::CallerPage page = platform::is_local_origin_url(url)
                                         ? context::CallerPage::local()
                                         : context::CallerPage::remote(url);
    // A window with a web view: both carry the window's label.
    context::Admission admission =
        ctx->authority->resolve_access(command, window_label, window_label, page);
    return admission.error;
  };
  hooks.dispatch = [&app](platform::BridgeCall call) -> bool {
    DesktopHost host(app, app.window(call.window_label));
    platform::ReplyChannel reply = call.reply;
    PageCall page_call{std::move(call.command), std::move(call.args), [reply](Reply answer) {
                         reply.send(platform::CommandReply{answer.ok, std::move(answer.json)});
                       }};
    return dispatch_command(std::move(page_call), host);
  };
  return hooks;
}

}  // namespace zelvane
