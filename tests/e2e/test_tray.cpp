// The unread count on the tray icon (dot and title, read through the StatusNotifierItem) and on
// the launcher badge (Update signals of the launcher-entry protocol); the tray menu's items.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/harness/harness.h"

namespace zelvane::e2e {
namespace {

std::string invoke_snippet(const std::string& command, const std::string& args_js) {
  return "try {\n"
         "  const v = await window.__zelvaneInvoke(" +
         json(command).dump() + ", " + args_js +
         ");\n"
         "  return 'ok ' + JSON.stringify(v);\n"
         "} catch (e) {\n"
         "  return typeof e === 'string' ? 'error ' + e : 'non-string ' + String(e);\n"
         "}";
}

GVariant* call(const std::string& name, const std::string& path, const std::string& iface,
               const std::string& method, GVariant* args, const GVariantType* reply) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(session().bus(), name.c_str(), path.c_str(),
                                            iface.c_str(), method.c_str(), args, reply,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    std::string message = err->message;
    g_error_free(err);
    throw std::runtime_error(method + ": " + message);
  }
  return r;
}

std::string item_property(const StatusNotifierWatcher::Item& item, const char* property) {
  GVariant* r =
      call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"));
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string text = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                             g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(v, nullptr)
                         : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return text;
}

// The dbusmenu items below the root: label (or "-") and id.
std::vector<std::pair<std::string, int>> tray_menu(const StatusNotifierWatcher::Item& item) {
  const std::string menu = item_property(item, "Menu");
  GVariant* r = call(item.bus_name, menu, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                     G_VARIANT_TYPE("(u(ia{sv}av))"));
  GVariant* root = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<std::string, int>> items;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    GVariant* node = g_variant_get_variant(child);
    gint32 id = 0;
    g_variant_get_child(node, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(node, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    if (g_variant_lookup(props, "type", "&s", &type) && g_strcmp0(type, "separator") == 0) {
      items.emplace_back("-", id);
    } else if (g_variant_lookup(props, "label", "&s", &label)) {
      items.emplace_back(label, id);
    }
    g_variant_unref(props);
    g_variant_unref(node);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return items;
}

void click_tray_item(const StatusNotifierWatcher::Item& item, const std::string& label) {
  const std::string menu = item_property(item, "Menu");
  for (const auto& [text, id] : tray_menu(item)) {
    if (text != label) continue;
    GVariant* r = g_dbus_connection_call_sync(
        session().bus(), item.bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    return;
  }
  throw std::runtime_error("no tray item " + label);
}

struct Rgba {
  int r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// The pixel of the icon the indicator shows now, read from its icon file.
std::optional<Rgba> icon_pixel(const StatusNotifierWatcher::Item& item, int x, int y) {
  const std::string file =
      item_property(item, "IconThemePath") + "/" + item_property(item, "IconName") + ".png";
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!pixbuf) return std::nullopt;
  std::optional<Rgba> out;
  if (gdk_pixbuf_get_width(pixbuf) == 32 && gdk_pixbuf_get_n_channels(pixbuf) == 4) {
    const guchar* p = gdk_pixbuf_read_pixels(pixbuf) +
                      ptrdiff_t(y) * gdk_pixbuf_get_rowstride(pixbuf) + ptrdiff_t(x) * 4;
    out = Rgba{p[0], p[1], p[2], p[3]};
  }
  g_object_unref(pixbuf);
  return out;
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    session().reset_home();
    session().server().reset();
    session().watcher();
  }
  void TearDown() override {
    for (auto& p : programs_) {
      if (p->running()) p->terminate();
    }
    wait_until([] { return session().watcher().items().empty(); }, 5s);
  }

  // Starts the program, waits for the start page and the tray item.
  bool start() {
    auto& server = session().server();
    server.clear_reports();
    programs_.push_back(session().start_zelvane());
    auto loaded = server.wait_for_report(
        [](const json& r) { return r["type"] == "loaded" && r["top"] == true; }, 30s);
    if (!loaded) {
      ADD_FAILURE() << "the start page did not load: " << program().err();
      return false;
    }
    page_ = (*loaded)["page"];
    item_ = session().watcher().wait_for_item(20s);
    if (!item_) ADD_FAILURE() << "no tray item";
    return item_.has_value();
  }
  Program& program() { return *programs_.back(); }
  std::string invoke(const std::string& command, const std::string& args_js = "{}") {
    return session().server().eval(invoke_snippet(command, args_js), 10s, page_).get<std::string>();
  }

  std::string page_;
  std::optional<StatusNotifierWatcher::Item> item_;
  std::vector<std::unique_ptr<Program>> programs_;
};

std::string badge(int64_t count, bool visible) {
  return "('application://Zelvane.desktop', {'count': <int64 " + std::to_string(count) +
         ">, 'count-visible': <" + (visible ? "true" : "false") + ">})";
}

TEST_F(Tray, UnreadCountShowsOnTheIconTitleAndBadge) {
  SignalRecorder badges(session().bus_address(), "com.canonical.Unity.LauncherEntry", "Update");
  ASSERT_TRUE(start());
  const StatusNotifierWatcher::Item& item = *item_;
  EXPECT_EQ(item_property(item, "Title"), "Zelvane");
  const std::optional<Rgba> plain_centre = icon_pixel(item, 25, 25);
  ASSERT_TRUE(plain_centre);
  const Rgba dot_centre{224, 68, 62, 255};
  ASSERT_NE(*plain_centre, dot_centre);

  struct Step {
    const char* title;
    std::optional<std::string> badge;  // none: no Update signal
    int count;
    bool dot;
  } steps[] = {
      {"Zelvane", std::nullopt, 0, false},  // unchanged from the start
      {"Zelvane - 1 unread", badge(1, true), 1, true},
      {"Zelvane - 9999 unread", badge(9999, true), 12000, true},
      {"Zelvane - 9999 unread", std::nullopt, 10000, true},  // also 9999: nothing changes
      {"Zelvane - 5 unread", badge(5, true), 5, true},
      {"Zelvane", badge(0, false), 0, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.count);
    const size_t before = badges.signals().size();
    EXPECT_EQ(invoke("set_unread", "{count: " + std::to_string(s.count) + "}"), "ok null");
    EXPECT_TRUE(wait_until([&] { return item_property(item, "Title") == s.title; }, 10s))
        << item_property(item, "Title");
    const Rgba want = s.dot ? dot_centre : *plain_centre;
    EXPECT_TRUE(wait_until([&] { return icon_pixel(item, 25, 25) == want; }, 10s));
    if (s.dot) {
      EXPECT_EQ(icon_pixel(item, 20, 25), (Rgba{16, 19, 21, 255}));  // the ring
    }
    if (s.badge) {
      ASSERT_TRUE(wait_until([&] { return badges.signals().size() > before; }, 10s));
    } else {
      std::this_thread::sleep_for(700ms);
    }
    auto sent = badges.signals();
    ASSERT_EQ(sent.size(), before + (s.badge ? 1 : 0));
    if (s.badge) {
      EXPECT_EQ(print(sent.back().params), *s.badge);
    }
  }
}

TEST_F(Tray, MenuOpensTheWindowAndQuits) {
  ASSERT_TRUE(start());
  auto& x = session().x();
  auto win = x.wait_mapped_window("Zelvane", 20s);
  ASSERT_TRUE(win);
  // The class names the installed desktop entry (StartupWMClass=Zelvane).
  auto xprop = session().spawn({"xprop", "-id", std::to_string(*win), "WM_CLASS"});
  ASSERT_TRUE(xprop->wait_exit(10s));
  EXPECT_EQ(xprop->out(), "WM_CLASS(STRING) = \"zelvane-e2e\", \"Zelvane\"\n");
  std::vector<std::string> labels;
  for (const auto& entry : tray_menu(*item_)) labels.push_back(entry.first);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Zelvane", "-", "Quit Zelvane"}));

  // Closed into the tray (minimize-to-tray is on by default), then back from the menu.
  EXPECT_EQ(invoke("window_control", "{action: 'close'}").substr(0, 3), "ok ");
  ASSERT_TRUE(wait_until([&] { return !x.find_mapped_window("Zelvane"); }, 10s));
  click_tray_item(*item_, "Open Zelvane");
  EXPECT_TRUE(x.wait_mapped_window("Zelvane", 10s));

  click_tray_item(*item_, "Quit Zelvane");
  auto exit = program().wait_exit(20s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited());
  EXPECT_EQ(exit->code, 0) << program().err();
}

}  // namespace
}  // namespace zelvane::e2e
