/*
 * Remembers each window's geometry and state across runs, keyed by window label, in a JSON file
 * under the app's config directory. During initialize the file is read into states_. When a window
 * is created, its saved entry is applied as far as the flags allow, and then overwritten with the
 * window's current state. GTK configure and window-state signals keep the entry current while the
 * window lives. On exit, each open window is read one last time and the whole map is written back.
 */
#include "platform/window_state.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "platform/files.h"
#include "platform/internal.h"
#include "platform/json_reader.h"
#include "platform/paths.h"

namespace zelvane::platform {

// Visibility, decoration and fullscreen are not checked, so an all-zero entry that only says
// fullscreen still counts as empty and is never applied.
bool WindowStateEntry::empty() const {
  return width == 0 && height == 0 && x == 0 && y == 0 && prev_x == 0 && prev_y == 0 && !maximized;
}

std::string window_state_to_json(const WindowStateMap& states) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [label, s] : states) {
    root[label] = {{"width", s.width},
                   {"height", s.height},
                   {"x", s.x},
                   {"y", s.y},
                   {"prev_x", s.prev_x},
                   {"prev_y", s.prev_y},
                   {"maximized", s.maximized},
                   {"visible", s.visible},
                   {"decorated", s.decorated},
                   {"fullscreen", s.fullscreen}};
  }
  // Indented by two spaces; each entry always carries all ten keys, which parse_window_state
  // requires.
  return root.dump(2);
}

namespace {

// Fails, leaving out untouched, when the key is missing, not an integer, or out of T's range; for
// a uint32_t width, -1 takes the signed branch and fails the lower bound.
template <class T>
bool read_int(const nlohmann::json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > uint64_t(std::numeric_limits<T>::max())) return false;
    out = T(v);
    return true;
  }
  const auto v = it->get<int64_t>();
  if (v < int64_t(std::numeric_limits<T>::min()) || v > int64_t(std::numeric_limits<T>::max())) {
    return false;
  }
  out = T(v);
  return true;
}

bool read_bool(const nlohmann::json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

// All or nothing: any non-object entry or any missing or mistyped field discards the whole text,
// not just that window.
std::optional<WindowStateMap> parse_window_state(std::string_view text) {
  auto read = read_json(text);
  if (!read || !read->is_object()) return std::nullopt;
  const nlohmann::json& root = *read;
  WindowStateMap states;
  for (const auto& [label, value] : root.items()) {
    if (!value.is_object()) return std::nullopt;
    WindowStateEntry e;
    if (!read_int(value, "width", e.width) || !read_int(value, "height", e.height) ||
        !read_int(value, "x", e.x) || !read_int(value, "y", e.y) ||
        !read_int(value, "prev_x", e.prev_x) || !read_int(value, "prev_y", e.prev_y) ||
        !read_bool(value, "maximized", e.maximized) || !read_bool(value, "visible", e.visible) ||
        !read_bool(value, "decorated", e.decorated) ||
        !read_bool(value, "fullscreen", e.fullscreen)) {
      return std::nullopt;
    }
    states[label] = e;
  }
  return states;
}

Status write_window_state_file(const std::filesystem::path& path, const WindowStateMap& states) {
  std::error_code ec;
  // A failure here is ignored; it shows up as the error from replace_file.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::path temp = path;
  // For "state.json" the content goes through "state.json.tmp" beside it.
  temp += ".tmp";
  return replace_file(path, temp, window_state_to_json(states));
}

namespace {

class WindowStatePlugin : public Plugin {
 public:
  WindowStatePlugin(std::string file_name, uint32_t flags)
      : file_name_(std::move(file_name)), flags_(flags) {}

  std::string name() const override { return "window-state"; }

  Status initialize(App& app) override {
    // Without a config directory, file_ stays empty: states are tracked in memory but never loaded
    // or saved.
    if (auto dir = app_config_dir(app.config().identifier)) file_ = *dir / file_name_;
    if (file_) {
      std::ifstream in(*file_, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      // An unreadable file is as good as none.
      if (in) states_ = parse_window_state(text.str()).value_or(WindowStateMap{});
    }
    return Status();
  }

  void on_window_created(App&, Window& window) override {
    GtkWindow* gtk = gtk_window_of(window);
    const std::string& label = window.label();
    auto saved = states_.find(label);
    if (saved != states_.end() && !saved->second.empty()) apply(gtk, saved->second);
    // Inserts a fresh entry for a label never seen before.
    WindowStateEntry& record = states_[label];
    // An empty saved entry is reset so its leftover flags do not persist.
    if (saved == states_.end() || record.empty()) record = WindowStateEntry{};
    // Overwrites the record with what the window actually shows now, so a saved value refused by
    // the toolkit is not kept.
    refresh(gtk, record, true);
    // Trackers are owned by trackers_ and live as long as the plugin, since the signal handlers
    // hold raw pointers to them.
    auto* tracker = new Tracker{this, label};
    trackers_.emplace_back(tracker);
    g_signal_connect(gtk, "configure-event", G_CALLBACK(&WindowStatePlugin::on_configure), tracker);
    g_signal_connect(gtk, "window-state-event", G_CALLBACK(&WindowStatePlugin::on_state), tracker);
  }

  void on_exit(App& app) override {
    for (auto& [label, record] : states_) {
      if (auto window = app.window(label); window && gtk_window_of(*window)) {
        // Geometry is not reread here, so the record keeps the last normal-state size and
        // position. Windows already gone keep the state last tracked.
        refresh(gtk_window_of(*window), record, false);
      }
    }
    // The write's status is dropped.
    if (file_) write_window_state_file(*file_, states_);
  }

 private:
  struct Tracker {
    WindowStatePlugin* plugin;
    std::string label;
  };

  void apply(GtkWindow* gtk, const WindowStateEntry& e) const {
    if (flags_ & kWindowStatePosition) gtk_window_move(gtk, e.x, e.y);
    // A zero width or height is left to the window's own size.
    if ((flags_ & kWindowStateSize) && e.width > 0 && e.height > 0) {
      gtk_window_resize(gtk, int(e.width), int(e.height));
    }
    // Maximize comes after move and resize, so unmaximizing returns to the saved geometry. A saved
    // non-maximized state does not unmaximize.
    if ((flags_ & kWindowStateMaximized) && e.maximized) gtk_window_maximize(gtk);
    if (flags_ & kWindowStateFullscreen) {
      if (e.fullscreen) {
        gtk_window_fullscreen(gtk);
      } else {
        gtk_window_unfullscreen(gtk);
      }
    }
    if (flags_ & kWindowStateDecorations) gtk_window_set_decorated(gtk, e.decorated);
  }

  // Size and position are kept only while the window is in its normal state, so
  // they are what a restore after maximizing goes back to.
  static void refresh(GtkWindow* gtk, WindowStateEntry& e, bool geometry) {
    const bool maximized = gtk_window_is_maximized(gtk);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
    // Before the window is realized there is no GdkWindow, so fullscreen reads false.
    const bool fullscreen = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (geometry && !maximized && !fullscreen) {
      int w = 0, h = 0, x = 0, y = 0;
      gtk_window_get_size(gtk, &w, &h);
      gtk_window_get_position(gtk, &x, &y);
      // Negative sizes from the toolkit are stored as 0.
      e.width = uint32_t(std::max(w, 0));
      e.height = uint32_t(std::max(h, 0));
      e.x = e.prev_x = x;
      e.y = e.prev_y = y;
    }
    e.maximized = maximized;
    e.fullscreen = fullscreen;
    e.visible = gtk_widget_get_visible(GTK_WIDGET(gtk));
    e.decorated = gtk_window_get_decorated(gtk);
  }

  void update(const std::string& label, GtkWindow* gtk) {
    auto it = states_.find(label);
    if (it != states_.end()) refresh(gtk, it->second, true);
  }

  static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* t = static_cast<Tracker*>(data);
    t->plugin->update(t->label, GTK_WINDOW(widget));
    // FALSE lets other handlers still see the event.
    return FALSE;
  }

  static gboolean on_state(GtkWidget* widget, GdkEventWindowState*, gpointer data) {
    auto* t = static_cast<Tracker*>(data);
    t->plugin->update(t->label, GTK_WINDOW(widget));
    return FALSE;
  }

  std::string file_name_;
  // A bitmask of the kWindowState* flags choosing what apply restores; refresh records everything
  // regardless.
  uint32_t flags_;
  std::optional<std::filesystem::path> file_;
  WindowStateMap states_;
  std::vector<std::unique_ptr<Tracker>> trackers_;
};

}  // namespace

std::unique_ptr<Plugin> window_state_plugin(std::string file_name, uint32_t flags) {
  return std::make_unique<WindowStatePlugin>(std::move(file_name), flags);
}

}  // namespace zelvane::platform
