#include "platform/app.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/internal.h"
#include "platform/url/url.h"

namespace zelvane::platform {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", int(message.size()), message.data());
  std::fflush(nullptr);
  std::_Exit(1);
}

namespace detail {

bool StateRegistry::put(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  return entries_.emplace(type, std::move(value)).second;
}

void* StateRegistry::get(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(type);
  return it == entries_.end() ? nullptr : it->second.get();
}

std::map<std::type_index, std::shared_ptr<void>> StateRegistry::take() {
  std::lock_guard lock(mutex_);
  return std::move(entries_);
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace detail

namespace {

// ---- local scheme

std::string content_type_for(std::string_view key) {
  const auto dot = key.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : key.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},      {"htm", "text/html"},    {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"css", "text/css"},     {"json", "application/json"},
      {"svg", "image/svg+xml"},   {"png", "image/png"},    {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},     {"gif", "image/gif"},    {"webp", "image/webp"},
      {"ico", "image/x-icon"},    {"woff2", "font/woff2"}, {"woff", "font/woff"},
      {"ttf", "font/ttf"},        {"otf", "font/otf"},     {"wasm", "application/wasm"},
      {"txt", "text/plain"},
  };
  for (const auto& [e, type] : kTypes) {
    if (g_ascii_strcasecmp(std::string(ext).c_str(), e.data()) == 0) return std::string(type);
  }
  return "application/octet-stream";
}

void serve_local(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  // The path goes to the asset provider still percent-encoded: it decodes once
  // itself, and a path that names no asset (an invalid escape among them) gets
  // its fallback page rather than a load error.
  const char* text = webkit_uri_scheme_request_get_uri(request);
  const std::optional<url::Url> uri = text ? url::parse(text) : std::nullopt;
  const bool local_host = uri && uri->host == kLocalUriHost && !uri->port;
  const std::string path = uri ? uri->pathname() : "";
  std::optional<ShellConfig::LocalAsset> asset;
  if (local_host && app->config().local_asset) asset = app->config().local_asset(path);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type_for(asset->key).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- downloads

Window* window_of_view(App& app, WebKitWebView* view) {
  for (auto& [label, window] : app.impl().windows) {
    if (window->impl().webview == view) return window.get();
  }
  return nullptr;
}

struct DownloadData {
  App* app;
  std::string label;
  bool failed = false;
};

// Where the web view itself would save: the XDG download folder, else the home
// folder, with the suggested name as one path component.
std::filesystem::path offered_destination(const char* suggested) {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path base = dir != nullptr && *dir != '\0' ? dir : g_get_home_dir();
  std::string name = suggested != nullptr ? suggested : "";
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name == "." || name == "..") name.clear();
  return base / name;
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto* d = static_cast<DownloadData*>(data);
  auto window = d->app->window(d->label);
  if (!window || !window->impl().options.on_download) return FALSE;
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::requested;
  WebKitURIRequest* request = webkit_download_get_request(download);
  event.url = request ? webkit_uri_request_get_uri(request) : "";
  event.destination = offered_destination(suggested);
  if (!window->impl().options.on_download(*window, event) || !event.destination ||
      event.destination->empty()) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // This API level takes the destination as a file URI.
  gchar* uri = g_filename_to_uri(event.destination->c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<DownloadData*>(data)->failed = true;
}

// A file URI at this API level; a plain path is taken as it is.
std::optional<std::filesystem::path> destination_of(WebKitDownload* download) {
  const char* destination = webkit_download_get_destination(download);
  if (destination == nullptr || *destination == '\0') return std::nullopt;
  if (g_str_has_prefix(destination, "file:")) {
    gchar* file = g_filename_from_uri(destination, nullptr, nullptr);
    if (file == nullptr) return std::nullopt;
    std::filesystem::path path(file);
    g_free(file);
    return path;
  }
  return std::filesystem::path(destination);
}

// A Content-Encoding other than "identity".
bool content_coded(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* coding =
      headers ? soup_message_headers_get_list(headers, "Content-Encoding") : nullptr;
  return coding != nullptr && *coding != '\0' && g_ascii_strcasecmp(coding, "identity") != 0;
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* d = static_cast<DownloadData*>(data);
  auto window = d->app->window(d->label);
  if (!window || !window->impl().options.on_download) return;
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::finished;
  WebKitURIRequest* request = webkit_download_get_request(download);
  event.url = request ? webkit_uri_request_get_uri(request) : "";
  event.destination = destination_of(download);
  // A body that ended before the length its response declared is not a
  // finished file, whatever the engine made of the early end. The length
  // received is counted after content decoding, the declared one before, so
  // they compare only when no content coding applies.
  WebKitURIResponse* response = webkit_download_get_response(download);
  const guint64 declared = response ? webkit_uri_response_get_content_length(response) : 0;
  const bool short_body = declared > 0 && !content_coded(response) &&
                          webkit_download_get_received_data_length(download) < declared;
  event.success = !d->failed && !short_body;
  window->impl().options.on_download(*window, event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* app = static_cast<App*>(data);
  Window* window = window_of_view(*app, webkit_download_get_web_view(download));
  if (!window) return;
  auto* d = new DownloadData{app, window->label(), false};
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), d);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), d);
  g_signal_connect_data(
      download, "finished", G_CALLBACK(on_download_finished), d,
      [](gpointer p, GClosure*) { delete static_cast<DownloadData*>(p); }, GConnectFlags(0));
}

}  // namespace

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
  if (impl.exiting) return false;
  impl.exiting = true;
  impl.exit_code = code;
  for (auto& plugin : impl.plugins) plugin->on_exit(app);
  for (auto& [id, tray] : impl.trays) remove_icon_files(tray->impl());
  return true;
}

void App::exit(int code) {
  post_to_main([this, code] {
    if (!run_exit_handling(*this, code)) return;
    if (impl_->loop) g_main_loop_quit(impl_->loop);
  });
}

void App::prepare_restart() {
  for (auto& plugin : impl_->plugins) plugin->before_restart(*this);
}

void App::restart(const std::string& program) {
  query_on_main([&] { return run_exit_handling(*this, 0); });
  prepare_restart();
  std::vector<std::string> args = impl_->args;
  if (args.empty()) args.emplace_back();
  args[0] = program;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  fatal("could not start " + program + ": " + std::strerror(errno));
}

void App::Impl::emit(Window& window, const WindowEvent& event) {
  for (auto& listener : listeners) listener(window, event);
}

void App::Impl::window_destroyed(Window& window) {
  auto keep = windows[window.label()];
  windows.erase(window.label());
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
  App* app = new App(std::move(impl));  // lives until the process ends

  WebKitWebContext* context = webkit_web_context_get_default();
  app->impl().web_context = context;
  webkit_web_context_register_uri_scheme(context, kLocalUriScheme.data(), serve_local, app,
                                         nullptr);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), app);

  for (auto& plugin : app->impl().plugins) {
    Status status = plugin->initialize(*app);
    if (!status) return Result<App*>::failure(status.error());
  }
  return app;
}

void run_event_loop(App& app) {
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
  std::_Exit(app.impl().exit_code);
}

}  // namespace zelvane::platform
