// Toolkit-side state behind the platform's handles. Only platform/*.cpp include it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/tray.h"
#include "platform/window.h"

namespace zelvane::platform {

struct Window::Impl {
  App* app = nullptr;
  std::string label;
  GtkWindow* window = nullptr;       // null once destroyed
  WebKitWebView* webview = nullptr;  // null once destroyed
  GtkCssProvider* css = nullptr;
  WebviewWindowOptions options;
  // The top-frame address last refused while loading, so that its response
  // is not judged (and handed on) a second time.
  std::string refused_uri;
  // The top document reported a trusted activation (a click, or a key that
  // clicks) since the user's last press on the view, and the links the user
  // activated there lately (without fragment).
  bool top_activation = false;
  std::deque<std::string> chosen_links;
};

struct Tray::Impl {
  App* app = nullptr;
  std::string id;
  std::string indicator_id;
  void* indicator = nullptr;  // AppIndicator*
  GtkWidget* menu = nullptr;
  // The session bus, held from before the indicator is made, and the watch on the tray
  // watcher's name: an indicator that is not connected a while after a watcher appeared is
  // made again.
  GDBusConnection* bus = nullptr;
  guint watcher_watch = 0;
  guint connect_check = 0;    // the pending look at the indicator, only while a watcher is there
  guint connect_wait_ms = 0;  // until that look
  std::filesystem::path icon_dir;
  std::filesystem::path icon_file;             // the image the indicator shows now
  std::set<std::filesystem::path> icon_files;  // every image written, until the tray goes
  TrayOptions options;                         // its icon, tooltip and menu are the ones shown now
};

// Removes the image files the tray wrote.
void remove_icon_files(Tray::Impl& tray);

// Serves the local origin's pages from the configuration's assets.
void register_local_scheme(App& app);
// Hands the downloads the web views start to their window's download handler.
void connect_downloads(App& app);

struct App::Impl {
  ShellConfig config;
  std::vector<std::string> args;
  std::vector<std::unique_ptr<Plugin>> plugins;
  detail::StateRegistry states;
  PermissionHandler permission;
  std::vector<WindowEventListener> listeners;
  SetupHook setup;

  // Event-loop thread only.
  std::map<std::string, std::shared_ptr<Window>> windows;
  std::map<std::string, std::shared_ptr<Tray>> trays;
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  bool exiting = false;
  std::atomic<int> exit_code{0};

  void emit(Window& window, const WindowEvent& event);
  void window_destroyed(Window& window);
};

// Window-state and other services find the toolkit window through this.
inline GtkWindow* gtk_window_of(Window& window) { return window.impl().window; }

}  // namespace zelvane::platform
