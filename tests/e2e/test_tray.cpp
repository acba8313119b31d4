// The unread count on the tray icon (dot and title, read through the StatusNotifierItem) and on
// the launcher badge (Update signals of the launcher-entry protocol); the tray menu's items; the
// icon files the tray writes; the item's registration with the watcher.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/e2e/harness/app_test.h"
#include "tests/e2e/harness/tray_menu.h"

namespace zelvane::e2e {
namespace {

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

// The centre of the unread dot.
constexpr Rgba kDotCentre{224, 68, 62, 255};

class Tray : public AppTest {
 protected:
  void TearDown() override {
    AppTest::TearDown();
    wait_tray_gone();
  }

  // Starts the program, waits for the start page and the tray item.
  bool start() {
    if (AppTest::start().empty()) return false;
    item_ = session().watcher().wait_for_item(20s);
    if (!item_) ADD_FAILURE() << "no tray item";
    return item_.has_value();
  }

  std::optional<StatusNotifierWatcher::Item> item_;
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
  ASSERT_NE(*plain_centre, kDotCentre);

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
      {"Zelvane - 7 unread", badge(7, true), 7, true},
      {"Zelvane", badge(0, false), 0, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.count);
    const size_t before = badges.signals().size();
    EXPECT_EQ(invoke("set_unread", "{count: " + std::to_string(s.count) + "}"), "ok null");
    EXPECT_TRUE(wait_until([&] { return item_property(item, "Title") == s.title; }, 10s))
        << item_property(item, "Title");
    // The icon's description, which hosts show beside the title, says the same.
    EXPECT_TRUE(
        wait_until([&] { return item_property(item, "IconAccessibleDesc") == s.title; }, 10s))
        << item_property(item, "IconAccessibleDesc");
    const Rgba want = s.dot ? kDotCentre : *plain_centre;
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

// The tray's image files in the runtime folder.
std::set<std::string> icon_files() {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(session().runtime_dir(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("tray-") && name.ends_with(".png")) out.insert(it->path().string());
  }
  return out;
}

TEST_F(Tray, OneIconFilePerImageWhileTheTrayLivesAndNoneAfter) {
  ASSERT_TRUE(start());
  const StatusNotifierWatcher::Item& item = *item_;
  const std::string plain = item_property(item, "IconName");
  std::string dotted;
  for (int count : {3, 0, 4, 0, 5}) {
    SCOPED_TRACE(count);
    const std::string title =
        count == 0 ? "Zelvane" : "Zelvane - " + std::to_string(count) + " unread";
    EXPECT_EQ(invoke("set_unread", "{count: " + std::to_string(count) + "}"), "ok null");
    ASSERT_TRUE(wait_until([&] { return item_property(item, "Title") == title; }, 10s));
    const std::string name = item_property(item, "IconName");
    if (count == 0) {
      EXPECT_EQ(name, plain);
    } else {
      if (dotted.empty()) dotted = name;
      EXPECT_EQ(name, dotted);
    }
    EXPECT_EQ(icon_files().size(), dotted.empty() ? 1u : 2u);
  }
  EXPECT_NE(dotted, plain);

  click_tray_item(item, "Quit Zelvane");
  auto exit = program().wait_exit(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << program().err();
  EXPECT_EQ(icon_files(), std::set<std::string>());
  wait_tray_gone();

  // A run killed without its exit handling leaves its image; the next run removes it.
  ASSERT_TRUE(start());
  const std::set<std::string> killed_run = icon_files();
  ASSERT_EQ(killed_run.size(), 1u);
  program().kill();
  wait_tray_gone();
  EXPECT_EQ(icon_files(), killed_run);
  ASSERT_TRUE(start());
  const std::set<std::string> now = icon_files();
  EXPECT_EQ(now.size(), 1u);
  EXPECT_FALSE(now.contains(*killed_run.begin()));
}

// Others may clean the runtime folder while the tray lives (a periodic clean-up, a run in another
// pid namespace that takes this one for dead): each image the host is given is there to read.
TEST_F(Tray, AnIconFileRemovedByOthersIsWrittenAgain) {
  ASSERT_TRUE(start());
  const StatusNotifierWatcher::Item& item = *item_;
  const std::optional<Rgba> plain_centre = icon_pixel(item, 25, 25);
  ASSERT_TRUE(plain_centre);
  for (int count : {1, 0, 1}) {
    SCOPED_TRACE(count);
    for (const std::string& file : icon_files()) std::filesystem::remove(file);
    const std::string title =
        count == 0 ? "Zelvane" : "Zelvane - " + std::to_string(count) + " unread";
    EXPECT_EQ(invoke("set_unread", "{count: " + std::to_string(count) + "}"), "ok null");
    ASSERT_TRUE(wait_until([&] { return item_property(item, "Title") == title; }, 10s));
    const Rgba want = count == 0 ? *plain_centre : kDotCentre;
    EXPECT_TRUE(wait_until([&] { return icon_pixel(item, 25, 25) == want; }, 10s))
        << item_property(item, "IconName");
  }
}

// The indicator library can miss the watcher (its name answered before the library has its bus
// connection) and then never registers: the preloaded library makes it lose its first watcher
// proxy, as it does then. The item comes anyway, once, with its menu, whether the watcher was
// there at start or came later, and again for a watcher that comes back.
TEST_F(Tray, TheItemRegistersOnceEvenWhenTheIndicatorMissesTheWatcher) {
  const std::vector<std::string> menu{"Open Zelvane", "-", "Quit Zelvane"};
  struct Row {
    const char* name;
    bool lose_first_proxy;
    bool watcher_at_start;
  } rows[] = {
      {"plain start", false, true},
      {"first watcher proxy lost", true, true},
      {"watcher comes later, first proxy lost", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    session().stop_watcher();
    if (row.watcher_at_start) session().watcher();
    Env env;
    if (row.lose_first_proxy) env["LD_PRELOAD"] = ZELVANE_E2E_LOST_WATCHER_PROXY;
    ASSERT_FALSE(AppTest::start({}, env).empty());
    StatusNotifierWatcher& watcher = session().watcher();  // made now when not at start
    auto item = watcher.wait_for_item(30s);
    ASSERT_TRUE(item) << program().err();
    if (row.lose_first_proxy) {
      EXPECT_NE(program().err().find("dropped the first watcher proxy"), std::string::npos);
    }
    EXPECT_EQ(tray_labels(*item), menu);
    EXPECT_EQ(item_property(*item, "Title"), "Zelvane");
    EXPECT_TRUE(icon_pixel(*item, 25, 25));
    // Well past the time the program looks again: nothing registers a second time.
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(watcher.registrations(), 1);
    EXPECT_EQ(watcher.items().size(), 1u);

    session().stop_watcher();
    StatusNotifierWatcher& again = session().watcher();
    item = again.wait_for_item(30s);
    ASSERT_TRUE(item) << "no item for a watcher that came back";
    EXPECT_EQ(tray_labels(*item), menu);
    EXPECT_EQ(again.items().size(), 1u);

    click_tray_item(*item, "Quit Zelvane");
    auto exit = program().wait_exit(20s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << program().err();
    wait_tray_gone();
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
  EXPECT_EQ(tray_labels(*item_), (std::vector<std::string>{"Open Zelvane", "-", "Quit Zelvane"}));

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
