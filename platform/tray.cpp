#include "platform/tray.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/internal.h"
#include "platform/loaded_library.h"
#include "platform/paths.h"

namespace zelvane::platform {

Result<Menu> new_menu() { return Menu{}; }

Result<MenuItem> new_menu_item(std::string id, std::string text) {
  MenuItem item;
  item.id = std::move(id);
  item.text = std::move(text);
  return item;
}

Result<MenuItem> new_menu_separator() {
  MenuItem item;
  item.kind = MenuItem::Kind::separator;
  return item;
}

Status append_menu_item(Menu& menu, MenuItem item) {
  menu.items.push_back(std::move(item));
  return Status();
}

namespace {

// The few calls made into the indicator library, which is loaded at run time.
struct Indicator {
  void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void*, int) = nullptr;
  void (*set_menu)(void*, GtkMenu*) = nullptr;
  void (*set_icon_full)(void*, const char* icon_name, const char* description) = nullptr;
  void (*set_icon_theme_path)(void*, const char* path) = nullptr;
  void (*set_title)(void*, const char* title) = nullptr;
  Status loaded;  // the first reason the library cannot be used
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

const Indicator& indicator_library() {
  static const Indicator lib = [] {
    Indicator l;
    void* handle = nullptr;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle) break;
    }
    if (!handle) {
      l.loaded = Status::failure(
          "cannot load the tray library (libayatana-appindicator3.so.1 or "
          "libappindicator3.so.1)");
      return l;
    }
    auto sym = [&](auto& fn, const char* name) {
      Status found = resolve_symbol(handle, fn, name, "tray library");
      if (l.loaded) l.loaded = std::move(found);
    };
    sym(l.create, "app_indicator_new");
    sym(l.set_status, "app_indicator_set_status");
    sym(l.set_menu, "app_indicator_set_menu");
    sym(l.set_icon_full, "app_indicator_set_icon_full");
    sym(l.set_icon_theme_path, "app_indicator_set_icon_theme_path");
    sym(l.set_title, "app_indicator_set_title");
    return l;
  }();
  return lib;
}

struct Activation {
  Tray::Impl* tray;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  if (a->tray->options.on_menu_event) a->tray->options.on_menu_event(*a->tray->app, a->id);
}

GtkWidget* build_gtk_menu(Tray::Impl& tray, const Menu& menu) {
  GtkWidget* gtk = gtk_menu_new();
  for (const MenuItem& item : menu.items) {
    GtkWidget* widget = nullptr;
    if (item.kind == MenuItem::Kind::separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(on_activate), new Activation{&tray, item.id},
          [](gpointer p, GClosure*) { delete static_cast<Activation*>(p); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk), widget);
  }
  gtk_widget_show_all(gtk);
  return gtk;
}

// The indicator takes icons by name from a theme path, and the host caches
// them by name: each image gets a file named after its pixels, written once
// and reused while the tray lives.
std::filesystem::path icon_file_for(const Tray::Impl& tray, const Image& image) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  // The size is hashed too: the same bytes make another picture at another width.
  for (std::uint32_t v : {image.width, image.height}) {
    std::uint8_t le[4];
    for (int i = 0; i < 4; ++i) le[i] = std::uint8_t(v >> (8 * i));
    g_checksum_update(checksum, le, sizeof le);
  }
  g_checksum_update(checksum, image.rgba.data(), gssize(image.rgba.size()));
  std::string name = "tray-" + tray.id + "-" + std::to_string(getpid()) + "-" +
                     g_checksum_get_string(checksum) + ".png";
  g_checksum_free(checksum);
  return tray.icon_dir / name;
}

// A run that ended without its exit handling (killed, or ended by a signal)
// left its images behind; they go when the next tray of that id starts.
void remove_stale_icon_files(const Tray::Impl& tray) {
  const std::string prefix = "tray-" + tray.id + "-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tray.icon_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".png")) continue;
    const std::string rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos) continue;
    if (rest.find_first_not_of("0123456789") != dash) continue;
    const auto pid = pid_t(std::strtol(rest.substr(0, dash).c_str(), nullptr, 10));
    if (pid <= 0 || pid == getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // that run may still be alive
    std::error_code removed;
    std::filesystem::remove(it->path(), removed);
  }
}

// Others may clean the runtime folder while the tray lives, so a file written
// before is written again when it has gone: the host reads it at its next reload.
Status show_file(Tray::Impl& tray, std::filesystem::path file, const Image& image) {
  const Indicator& lib = indicator_library();
  std::error_code ec;
  if (!tray.icon_files.contains(file) || !std::filesystem::exists(file, ec)) {
    Status written = write_png(image, file);
    if (!written) return written;
    tray.icon_files.insert(file);
  }
  lib.set_icon_theme_path(tray.indicator, tray.icon_dir.c_str());
  lib.set_icon_full(tray.indicator, file.stem().c_str(), tray.options.tooltip.c_str());
  tray.icon_file = std::move(file);
  return Status();
}

Status show_image(Tray::Impl& tray, const Image& image) {
  return show_file(tray, icon_file_for(tray, image), image);
}

// Each indicator gets a menu of its own, built from the tray's menu.
void install_menu(Tray::Impl& tray) {
  GtkWidget* old = tray.menu;
  tray.menu = build_gtk_menu(tray, tray.options.menu);
  g_object_ref_sink(tray.menu);
  indicator_library().set_menu(tray.indicator, GTK_MENU(tray.menu));
  if (old) {
    gtk_widget_destroy(old);
    g_object_unref(old);
  }
}

// A new indicator showing the tray's image, title and menu.
Status make_indicator(Tray::Impl& tray) {
  const Indicator& lib = indicator_library();
  tray.indicator = lib.create(tray.indicator_id.c_str(), "", kCategoryApplicationStatus);
  if (!tray.indicator) return Status::failure("cannot create the tray indicator");
  Status shown = show_image(tray, tray.options.icon);
  if (!shown) return shown;
  lib.set_title(tray.indicator, tray.options.tooltip.c_str());
  install_menu(tray);
  lib.set_status(tray.indicator, kStatusActive);
  return Status();
}

// The indicator library watches the watcher's name and asks for the bus at the same time; when
// the name's answer comes first it never registers, and nothing makes it try again. So a while
// after a watcher appears, an indicator that has not got through is made again with the same id
// (the same item to the watcher, never a second one), looking again less often each time.
constexpr guint kFirstConnectWaitMs = 3000;
constexpr guint kLongestConnectWaitMs = 60000;
// Its asynchronous calls hold no reference to it, so a replaced indicator is taken off the bus
// at once but freed only once any call it made has had its reply or timed out.
constexpr guint kRetiredIndicatorLifeS = 60;

bool indicator_connected(void* indicator) {
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  return connected != FALSE;
}

void look_again_later(Tray::Impl& tray);

gboolean on_connect_check(gpointer data) {
  auto& tray = *static_cast<Tray::Impl*>(data);
  tray.connect_check = 0;
  if (indicator_connected(tray.indicator)) return G_SOURCE_REMOVE;
  g_object_run_dispose(G_OBJECT(tray.indicator));
  g_timeout_add_seconds(
      kRetiredIndicatorLifeS,
      [](gpointer old) -> gboolean {
        g_object_unref(old);
        return G_SOURCE_REMOVE;
      },
      tray.indicator);
  Status made = make_indicator(tray);
  if (!made) g_warning("the tray indicator was not made again whole: %s", made.error().c_str());
  if (!tray.indicator) return G_SOURCE_REMOVE;
  tray.connect_wait_ms = std::min(tray.connect_wait_ms * 2, kLongestConnectWaitMs);
  look_again_later(tray);
  return G_SOURCE_REMOVE;
}

void look_again_later(Tray::Impl& tray) {
  g_clear_handle_id(&tray.connect_check, g_source_remove);
  tray.connect_check = g_timeout_add(tray.connect_wait_ms, on_connect_check, &tray);
}

// Held connected before the indicator is made, the bus is the library's at once; that makes
// the miss rare, not impossible.
void hold_bus(Tray::Impl& tray) {
  GError* error = nullptr;
  tray.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);  // without a bus the library has none either, and says so
}

void watch_for_watcher(Tray::Impl& tray) {
  // Without this property the library cannot say whether it got through.
  if (!tray.bus || !g_object_class_find_property(G_OBJECT_GET_CLASS(tray.indicator), "connected")) {
    return;
  }
  tray.watcher_watch = g_bus_watch_name_on_connection(
      tray.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto& t = *static_cast<Tray::Impl*>(data);
        t.connect_wait_ms = kFirstConnectWaitMs;
        look_again_later(t);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        g_clear_handle_id(&static_cast<Tray::Impl*>(data)->connect_check, g_source_remove);
      },
      &tray, nullptr);
}

}  // namespace

void remove_icon_files(Tray::Impl& tray) {
  std::error_code ec;
  for (const std::filesystem::path& file : tray.icon_files) std::filesystem::remove(file, ec);
  tray.icon_files.clear();
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  g_clear_handle_id(&impl_->connect_check, g_source_remove);
  g_clear_handle_id(&impl_->watcher_watch, g_bus_unwatch_name);
  if (impl_->bus) g_object_unref(impl_->bus);
}

const std::string& Tray::id() const { return impl_->id; }

Status Tray::set_icon(const Image& image) {
  return query_on_main([&] {
    Status shown = show_image(*impl_, image);
    if (shown) impl_->options.icon = image;
    return shown;
  });
}

Status Tray::set_tooltip(const std::string& text) {
  return query_on_main([&]() -> Status {
    impl_->options.tooltip = text;
    indicator_library().set_title(impl_->indicator, text.c_str());
    // The icon's description is shown beside the title, so it follows too.
    return show_file(*impl_, impl_->icon_file, impl_->options.icon);
  });
}

Status Tray::set_menu(const Menu& menu) {
  return query_on_main([&]() -> Status {
    impl_->options.menu = menu;
    install_menu(*impl_);
    return Status();
  });
}

Result<std::shared_ptr<Tray>> App::build_tray(TrayOptions options) {
  return query_on_main([&]() -> Result<std::shared_ptr<Tray>> {
    using R = Result<std::shared_ptr<Tray>>;
    const Indicator& lib = indicator_library();
    if (!lib.loaded) return R::failure(lib.loaded.error());
    if (impl_->trays.contains(options.id)) {
      return R::failure("a tray with the id `" + options.id + "` already exists");
    }
    auto dir = private_runtime_dir(impl_->config.identifier);
    if (!dir) return R::failure("cannot create a private runtime directory for the tray icon");
    auto impl = std::make_unique<Tray::Impl>();
    impl->app = this;
    impl->id = options.id;
    impl->indicator_id = impl_->config.identifier + "-" + options.id;
    impl->icon_dir = *dir;
    remove_stale_icon_files(*impl);
    impl->options = std::move(options);
    auto tray = std::make_shared<Tray>(std::move(impl));
    Tray::Impl& t = tray->impl();
    // Without a watcher the library shows the icon itself, and it looks for the icon folder in
    // the icon theme's search path reading past the path's end when it is not there yet.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), t.icon_dir.c_str());
    hold_bus(t);
    Status made = make_indicator(t);
    if (!made) return R::failure(made.error());
    watch_for_watcher(t);
    impl_->trays[t.id] = tray;
    return tray;
  });
}

}  // namespace zelvane::platform
