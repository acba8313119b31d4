/*
 * Holds the application handle, its builder and the event loop. AppBuilder gathers plugins, shared
 * states, handlers and the setup hook, and build moves them into App::Impl after the toolkit
 * starts. App's accessors forward to that Impl. Window and tray lookups read Impl's maps through
 * query_on_main. Exiting sets impl.exiting so the plugins' on_exit and tray icon cleanup run once.
 * The loop is then quit, and run_event_loop ends the process with the stored code. restart runs
 * the same exit handling and then replaces the process with execv.
 */
#include "platform/app.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/internal.h"

namespace zelvane::platform {

// ---- App

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;

const ShellConfig& App::config() const { return impl_->config; }
const std::vector<std::string>& App::args() const { return impl_->args; }
bool App::put_state(std::type_index type, std::shared_ptr<void> value) {
  return impl_->states.put(type, std::move(value));
}
void* App::get_state(std::type_index type) const { return impl_->states.get(type); }
std::vector<Plugin*> App::plugins() const {
  std::vector<Plugin*> out;
  // These raw pointers stay owned by Impl. plugin<T>() searches them with dynamic_cast.
  for (auto& p : impl_->plugins) out.push_back(p.get());
  return out;
}

PermissionAnswer App::answer_permission_request(Window& window, PermissionKind kind) {
  if (!impl_->permission) return PermissionAnswer::default_answer;
  return impl_->permission(window, kind);
}

std::shared_ptr<Window> App::window(const std::string& label) const {
  return query_on_main([&]() -> std::shared_ptr<Window> {
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second;
  });
}

std::shared_ptr<Tray> App::tray_by_id(const std::string& id) const {
  return query_on_main([&]() -> std::shared_ptr<Tray> {
    auto it = impl_->trays.find(id);
    return it == impl_->trays.end() ? nullptr : it->second;
  });
}

// Event-loop thread: the services' exit handling, once.
static bool run_exit_handling(App& app, int code) {
  App::Impl& impl = app.impl();
  // The exiting flag makes a second exit, or a restart after an exit, skip the plugin and tray
  // cleanup. window_destroyed also checks it to avoid a second exit.
  if (impl.exiting) return false;
  impl.exiting = true;
  impl.exit_code = code;
  for (auto& plugin : impl.plugins) plugin->on_exit(app);
  for (auto& [id, tray] : impl.trays) remove_icon_files(tray->impl());
  return true;
}

void App::exit(int code) {
  post_to_main([this, code] {
    // Only the first handled exit quits the loop. Later calls return here.
    if (!run_exit_handling(*this, code)) return;
    if (impl_->loop) g_main_loop_quit(impl_->loop);
  });
}

void App::prepare_restart() {
  for (auto& plugin : impl_->plugins) plugin->before_restart(*this);
}

void App::restart(const std::string& program) {
  // The returned flag is ignored, so restart goes ahead even when an exit was already handled.
  query_on_main([&] { return run_exit_handling(*this, 0); });
  prepare_restart();
  std::vector<std::string> args = impl_->args;
  // execv needs argv[0], so an empty argument list gets one slot for the program path.
  if (args.empty()) args.emplace_back();
  args[0] = program;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  // execv requires a null-terminated array. The pointers refer to the strings in args, which
  // outlive the call.
  argv.push_back(nullptr);
  // execv replaces the process image, so buffered stdio output is flushed first or it would be
  // lost.
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  // execv returns only on failure, so errno still holds its cause here.
  fatal("could not start " + program + ": " + std::strerror(errno));
}

void App::Impl::emit(Window& window, const WindowEvent& event) {
  for (auto& listener : listeners) listener(window, event);
}

void App::Impl::window_destroyed(Window& window) {
  // Holding a copy of the shared pointer keeps the window alive after the erase, because its label
  // and app() are still used below.
  auto keep = windows[window.label()];
  windows.erase(window.label());
  // Closing the last window exits with code 0 unless an exit is already under way.
  if (windows.empty() && !exiting) window.app().exit(0);
}

// ---- builder

AppBuilder::AppBuilder() = default;
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::register_plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::set_permission_request_handler(PermissionHandler handler) {
  permission_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::add_window_event_listener(WindowEventListener listener) {
  listeners_.push_back(std::move(listener));
  return *this;
}
AppBuilder& AppBuilder::set_setup_hook(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<App*> AppBuilder::build(ShellConfig config, int argc, char** argv) {
  // The arguments are copied before gtk_init_check, which may strip toolkit options from argc and
  // argv. This way args() keeps the process's full list.
  std::vector<std::string> args(argv, argv + argc);
  if (!gtk_init_check(&argc, &argv)) fatal("Failed to initialize gtk backend!");
  // The windows' WM class names the desktop entry (StartupWMClass), whatever
  // the program file is called.
  if (!config.package_name.empty()) gdk_set_program_class(config.package_name.c_str());
  set_main_thread();

  auto impl = std::make_unique<App::Impl>();
  impl->config = std::move(config);
  impl->args = std::move(args);
  for (auto& [type, value] : states_.take()) impl->states.put(type, std::move(value));
  impl->permission = std::move(permission_);
  impl->listeners = std::move(listeners_);
  impl->setup = std::move(setup_);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  impl->plugins = std::move(plugins_);
  // The App is never deleted, so the returned pointer stays valid for the rest of the process.
  App* app = new App(std::move(impl));  // lives until the process ends

  app->impl().web_context = webkit_web_context_get_default();
  register_local_scheme(*app);
  connect_downloads(*app);

  // Plugins initialise in registration order. The first failure returns its error, and the
  // remaining plugins are not initialised.
  for (auto& plugin : app->impl().plugins) {
    Status status = plugin->initialize(*app);
    if (!status) return Result<App*>::failure(status.error());
  }
  return app;
}

void run_event_loop(App& app) {
  // A high-priority idle source runs the setup hook as soon as the loop starts. Returning
  // G_SOURCE_REMOVE makes it run only once.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* a = static_cast<App*>(data);
        if (a->impl().setup) {
          Status status = a->impl().setup(*a);
          if (!status) fatal("Failed to setup app: " + status.error());
        }
        return G_SOURCE_REMOVE;
      },
      &app, nullptr);
  g_main_loop_run(app.impl().loop);
  std::fflush(nullptr);
  // _Exit skips atexit handlers and static destructors, which is why output is flushed just above.
  // The code is the one stored by the exit handling.
  std::_Exit(app.impl().exit_code);
}

}  // namespace zelvane::platform
