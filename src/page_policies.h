// What keeps window "main" on the service: which navigations the web view may
// follow, what becomes of new-window requests, which pages get media and
// notification permissions, what is redone after each page load, and how links
// that leave the application reach the desktop.
#pragma once

#include <string_view>

#include "platform/app.h"
#include "platform/url/url.h"

namespace zelvane {

// The http(s) form of the shell's local origin.
inline constexpr std::string_view kLocalHttpHost = "zelvane.localhost";

// Whether the top frame may follow the URL: an in-app page, the local origin
// in either form, or about:, data: and blob:. Whole-text comparisons of scheme
// and host.
bool navigation_stays(const url::Url& url);
bool navigation_stays(const url::Url& url, std::string_view base_text);

// The schemes handed to the desktop's handler.
bool opens_externally(const url::Url& url);

// Microphone, camera, notifications and display capture for in-app pages;
// everything else is left to the engine.
platform::PermissionAnswer permission_answer(platform::PermissionKind kind, bool page_in_app);

// The navigation hook: true lets the web view follow; a refused URL goes to
// the desktop's handler.
bool on_navigation(const url::Url& url);

// The new-window hook: an in-app URL loads in window "main", any other goes to
// the desktop's handler; never a second window.
platform::NewWindowAnswer on_new_window(platform::App& app, const url::Url& url,
                                        const platform::NewWindowFeatures& features);

// The permission handler of every web view.
platform::PermissionAnswer on_permission_request(platform::Window& window,
                                                 platform::PermissionKind kind);

// The page-load hook: the saved zoom again after every finished load.
void on_page_load(platform::Window& window, const std::string& url, platform::PageLoadEvent event);

// http, https and mailto URLs to the desktop's default handler, detached;
// anything else, and a handler that cannot start, is dropped silently.
void open_external_url(const url::Url& url);

}  // namespace zelvane
