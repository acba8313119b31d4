// The application shell: a builder that collects services, shared states and
// hooks; the application handle that everything else reaches the desktop
// through; and the event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "platform/fatal.h"
#include "platform/image.h"
#include "platform/main_thread.h"
#include "platform/result.h"
#include "platform/state_registry.h"
#include "platform/tray.h"
#include "platform/window.h"

namespace zelvane::platform {

// What the shell needs of the application's build-time data.
struct ShellConfig {
  std::string identifier;     // "com.example.app": config directory, bus names
  std::string package_name;   // desktop-file and start-at-login entry names
  std::string version;        // canonical version text
  Image default_window_icon;  // used by windows created without an icon; may be empty
  // A page of the local origin (platform/local_scheme.h): the path as
  // requested (no query or fragment) to the asset served for it, with the key
  // that decides its content type.
  struct LocalAsset {
    std::string key;
    std::vector<uint8_t> bytes;
  };
  std::function<std::optional<LocalAsset>(std::string_view path)> local_asset;
  // Prints "ready <url>" on standard output at the first load-finished of any
  // window: the start-up benchmark's signal, set only by builds made for it.
  bool report_first_load = false;
  // The engine's stand-in cameras and microphones, for tests.
  bool mock_capture_devices = false;
};

struct WindowEvent {
  enum class Kind { focus_changed, resized, moved, close_requested, destroyed };
  Kind kind = Kind::resized;
  bool focused = false;  // focus_changed
  Size size;             // resized
  int x = 0, y = 0;      // moved

  // close_requested: keep the window open.
  void prevent_close() const {
    if (prevented) *prevented = true;
  }
  bool* prevented = nullptr;
};

enum class PermissionKind {
  microphone,
  camera,
  geolocation,
  notifications,
  display_capture,
  pointer_lock,
  other
};
// default_answer leaves the request to the engine's own handling.
enum class PermissionAnswer { allow, deny, default_answer };

using PermissionHandler = std::function<PermissionAnswer(Window&, PermissionKind)>;
using WindowEventListener = std::function<void(Window&, const WindowEvent&)>;
using SetupHook = std::function<Status(App&)>;

// A service attached to the application. Initialised once at the build, in the
// order of registration.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual Status initialize(App&) { return Status(); }
  // On the event-loop thread, right after a window is created (before shown).
  virtual void on_window_created(App&, Window&) {}
  // On the event-loop thread, while the application exits.
  virtual void on_exit(App&) {}
  // Before the program replaces itself with a new process.
  virtual void before_restart(App&) {}
};

class App {
 public:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const ShellConfig& config() const;
  // The process's arguments, the program name first.
  const std::vector<std::string>& args() const;

  // Registers shared state; false (and the value dropped) when that type is
  // already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return put_state(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(get_state(typeid(T)));
  }
  // A state that was never registered ends the program.
  template <class T>
  T& state() const {
    T* value = try_state<T>();
    if (!value) {
      fatal("state not managed for type '" + detail::type_name(typeid(T)) + "'");
    }
    return *value;
  }
  template <class T>
  T* plugin() const {
    for (Plugin* p : plugins()) {
      if (auto* found = dynamic_cast<T*>(p)) return found;
    }
    return nullptr;
  }

  Result<std::shared_ptr<Window>> build_window(WebviewWindowOptions options);
  // get_webview_window: the live window with that label, or null.
  std::shared_ptr<Window> window(const std::string& label) const;
  Result<std::shared_ptr<Tray>> build_tray(TrayOptions options);
  std::shared_ptr<Tray> tray_by_id(const std::string& id) const;

  // exit_app: ends the event loop; the process exits with `code`.
  void exit(int code);
  // Lets every service release what a new process would need (bus names).
  void prepare_restart();
  // Runs the exit handling, then prepare_restart, then replaces the process
  // with `program` and the same arguments. Returns only by ending the process.
  [[noreturn]] void restart(const std::string& program);

  PermissionAnswer answer_permission_request(Window& window, PermissionKind kind);

  Impl& impl() { return *impl_; }

 private:
  bool put_state(std::type_index type, std::shared_ptr<void> value);
  void* get_state(std::type_index type) const;
  std::vector<Plugin*> plugins() const;
  std::unique_ptr<Impl> impl_;
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(const AppBuilder&) = delete;
  AppBuilder& operator=(const AppBuilder&) = delete;

  AppBuilder& register_plugin(std::unique_ptr<Plugin> plugin);
  // A type registered twice ends the program.
  template <class T>
  AppBuilder& manage_state(std::shared_ptr<T> value) {
    if (!states_.put(typeid(T), std::static_pointer_cast<void>(std::move(value)))) {
      fatal("state for type '" + detail::type_name(typeid(T)) + "' is already being managed");
    }
    return *this;
  }
  AppBuilder& set_permission_request_handler(PermissionHandler handler);
  AppBuilder& add_window_event_listener(WindowEventListener listener);
  AppBuilder& set_setup_hook(SetupHook hook);

  // Initialises the toolkit (failure is fatal: "Failed to initialize gtk
  // backend!") and then each service in registration order. The application
  // lives until the process ends.
  Result<App*> build(ShellConfig config, int argc, char** argv);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  detail::StateRegistry states_;
  PermissionHandler permission_;
  std::vector<WindowEventListener> listeners_;
  SetupHook setup_;
};

// Runs the loop on the calling (main) thread. The set-up hook runs once on the
// loop's first event; its failure ends the program ("Failed to setup app: ...").
// Ends the process with the exit code given to App::exit.
[[noreturn]] void run_event_loop(App& app);

}  // namespace zelvane::platform
