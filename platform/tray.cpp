#include "platform/tray.h"

#include <dlfcn.h>
#include <unistd.h>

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

}  // namespace

void remove_icon_files(Tray::Impl& tray) {
  std::error_code ec;
  for (const std::filesystem::path& file : tray.icon_files) std::filesystem::remove(file, ec);
  tray.icon_files.clear();
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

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
    GtkWidget* old = impl_->menu;
    impl_->menu = build_gtk_menu(*impl_, menu);
    g_object_ref_sink(impl_->menu);
    indicator_library().set_menu(impl_->indicator, GTK_MENU(impl_->menu));
    if (old) {
      gtk_widget_destroy(old);
      g_object_unref(old);
    }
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
    impl->icon_dir = *dir;
    remove_stale_icon_files(*impl);
    Image icon = options.icon;
    Menu menu = options.menu;
    impl->options = std::move(options);
    auto tray = std::make_shared<Tray>(std::move(impl));
    Tray::Impl& t = tray->impl();
    const std::string indicator_id = impl_->config.identifier + "-" + t.id;
    t.indicator = lib.create(indicator_id.c_str(), "", kCategoryApplicationStatus);
    if (!t.indicator) return R::failure("cannot create the tray indicator");
    Status shown = show_image(t, icon);
    if (!shown) return R::failure(shown.error());
    lib.set_title(t.indicator, t.options.tooltip.c_str());
    t.menu = build_gtk_menu(t, menu);
    g_object_ref_sink(t.menu);
    lib.set_menu(t.indicator, GTK_MENU(t.menu));
    lib.set_status(t.indicator, kStatusActive);
    impl_->trays[t.id] = tray;
    return tray;
  });
}

}  // namespace zelvane::platform
