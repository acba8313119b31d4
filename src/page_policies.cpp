/*
 * Decides what the web view of window "main" may load and use. Navigation checks go through
 * navigation_stays with the build's quarnel_url as the base. A refused navigation, or a new-window
 * request for a non-in-app URL, goes to open_external_url, which passes only http, https and
 * mailto to the desktop handler. Four permission kinds are allowed for in-app pages, and every
 * finished load reapplies the saved zoom.
 */
#include "src/page_policies.h"

#include "context/build_settings.h"
#include "platform/desktop_opener.h"
#include "platform/local_scheme.h"
#include "src/service_urls.h"
#include "src/settings.h"
#include "src/startup.h"

namespace zelvane {

bool navigation_stays(const url::Url& url) {
  return navigation_stays(url, build_settings::quarnel_url());
}

bool navigation_stays(const url::Url& url, std::string_view base_text) {
  if (is_in_app_url(url, base_text)) return true;
  // The local origin under the shell's own scheme.
  if (url.scheme == platform::kLocalUriScheme && url.host == platform::kLocalUriHost) return true;
  // The same origin reached as http(s)://zelvane.localhost.
  if ((url.scheme == "http" || url.scheme == "https") && url.host == kLocalHttpHost) return true;
  return url.scheme == "about" || url.scheme == "data" || url.scheme == "blob";
}

bool opens_externally(const url::Url& url) {
  return url.scheme == "http" || url.scheme == "https" || url.scheme == "mailto";
}

platform::PermissionAnswer permission_answer(platform::PermissionKind kind, bool page_in_app) {
  using Kind = platform::PermissionKind;
  // Only these four kinds are granted, and only for in-app pages; all other kinds go back to the
  // engine's default answer.
  const bool granted_kind = kind == Kind::microphone || kind == Kind::camera ||
                            kind == Kind::notifications || kind == Kind::display_capture;
  return granted_kind && page_in_app ? platform::PermissionAnswer::allow
                                     : platform::PermissionAnswer::default_answer;
}

bool on_navigation(const url::Url& url) {
  if (navigation_stays(url)) return true;
  open_external_url(url);
  return false;
}

platform::NewWindowAnswer on_new_window(platform::App& app, const url::Url& url,
                                        const platform::NewWindowFeatures& /*features*/) {
  if (is_in_app_url(url)) {
    // If window "main" cannot be found, the in-app URL is dropped.
    if (auto main = app.window(std::string(kMainWindow))) main->navigate(url.href());
  } else {
    open_external_url(url);
  }
  // Refusing in every case means only window "main" ever exists.
  return platform::NewWindowAnswer::refuse;
}

platform::PermissionAnswer on_permission_request(platform::Window& window,
                                                 platform::PermissionKind kind) {
  platform::Result<std::string> shown = window.url();
  // A page whose URL cannot be read or parsed counts as not in-app, so it gets only the default
  // answer.
  std::optional<url::Url> page = shown ? url::parse(*shown) : std::nullopt;
  return permission_answer(kind, page && is_in_app_url(*page));
}

void on_page_load(platform::Window& window, const std::string& /*url*/,
                  platform::PageLoadEvent event) {
  // Started and other load events leave the zoom alone.
  if (event == platform::PageLoadEvent::finished) apply_saved_zoom(window);
}

void open_external_url(const url::Url& url) {
  if (!opens_externally(url)) return;
  platform::open_with_desktop_handler(url.href());
}

}  // namespace zelvane
