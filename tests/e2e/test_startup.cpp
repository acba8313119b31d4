// Start-up of the real program: window "main" on the splash page, start at login into the tray,
// a second start, quitting from the tray menu with the window state kept, and failed starts.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness/app_test.h"
#include "tests/e2e/harness/tray_menu.h"
// After gtest: Xlib's macros would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zelvane::e2e {
namespace {

// Compared whole against the probe's user-agent header, so the engine's Safari-style string and
// the program's version and platform suffix must match exactly.
const char kUserAgent[] =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
    "Safari/605.1.15 Zelvane/" ZELVANE_VERSION " (linux)";
// Passed by start_ready to every launch in this file, so each started program prints the ready
// line the tests wait on.
const Env kReady = {{"ZELVANE_BENCH_READY", "1"}};

// The settings file and the window-state file both live in this directory under the session's
// config home.
std::string app_config_dir() { return session().config_home() + "/com.quarnel.desktop"; }

// The window the window manager has given the focus (_NET_ACTIVE_WINDOW).
XWindow active_window() {
  Display* dpy = session().x().raw();
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XWindow active = 0;
  // Reads one item of the root window's property; a missing property, another type or a count
  // other than one leaves the result 0.
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False),
                         0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data && count == 1) {
    // Xlib hands 32-bit properties back as longs, hence unsigned long rather than a 32-bit type.
    active = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  return active;
}

class Startup : public AppTest {
 protected:
  // Started to print "ready <url>" on its first load-finished.
  Program& start_ready(const std::vector<std::string>& args = {}) { return launch(args, kReady); }
  // Matches any mapped window by that name, so it also catches a window from a second process.
  static bool any_mapped_window() {
    return session().x().find_mapped_window("Zelvane").has_value();
  }
};

TEST_F(Startup, OpensWindowMainOnTheSplashPage) {
  auto& server = session().server();
  server.route("/", Response::never());  // the splash page waits on its probe
  Program& p = start_ready();

  ASSERT_TRUE(p.wait_output("ready ", 30s)) << p.err();
  // The splash page carries the start page as a form-encoded "to" fragment; the trailing newline
  // makes this match the whole URL, not a prefix.
  EXPECT_NE(p.out().find("ready zelvane://localhost/index.html#to=" +
                         form_encode(server.url(kStartPage)) + "\n"),
            std::string::npos)
      << p.out();

  auto win = main_window();
  ASSERT_TRUE(win);
  auto& x = session().x();
  auto g = x.geometry(*win);
  ASSERT_TRUE(g);
  // The size of a first start, which has no window state of its own.
  EXPECT_EQ(g->height, 800);
  EXPECT_EQ(g->width, 1280);
  // Bottom left, away from the splash page's drawing.
  EXPECT_TRUE(wait_until([&] { return x.pixel(g->x + 4, g->y + g->height - 4) == 0x101315; }, 10s))
      << std::hex << x.pixel(g->x + 4, g->y + g->height - 4);

  auto probe = server.wait_for_request([](const Request& r) { return r.path == "/"; }, 20s);
  ASSERT_TRUE(probe);
  // Only the splash page's probe of "/" is checked; it is the first request the page makes to the
  // service.
  EXPECT_EQ(probe->header("user-agent"), kUserAgent);
}

TEST_F(Startup, AtLoginWithMinimizeToTrayOnlyTheTrayShowsUntilASecondStart) {
  Program& p = start_ready({"--autostart"});
  auto item = session().watcher().wait_for_item(30s);
  ASSERT_TRUE(item) << p.err();
  EXPECT_EQ(item_property(*item, "Title"), "Zelvane");
  EXPECT_EQ(item_property(*item, "Status"), "Active");
  ASSERT_TRUE(p.wait_output("ready ", 30s)) << p.err();
  // Checked after the ready line, so the page has loaded while the window stays unmapped.
  EXPECT_FALSE(any_mapped_window());

  // Hidden in the tray, then minimized: each time a second start brings the window back,
  // visible and focused, and ends at once with status 0.
  for (const char* state : {"hidden", "minimized"}) {
    // A second process of the same program, started while the first keeps running.
    auto second = session().start_zelvane();
    auto exit = second->wait_exit(20s);
    ASSERT_TRUE(exit) << state;
    EXPECT_EQ(exit->code, 0) << state << second->err();
    auto win = main_window();
    ASSERT_TRUE(win) << state << p.err();
    EXPECT_TRUE(wait_until([&] { return active_window() == *win; }, 10s)) << state;
    EXPECT_TRUE(p.running());
    // The second process showed nothing of its own.
    EXPECT_EQ(session().watcher().items().size(), 1u) << state;

    Display* dpy = session().x().raw();
    // Minimizing here makes the next round start from the minimized state; after the last round it
    // only leaves the window hidden.
    XIconifyWindow(dpy, *win, DefaultScreen(dpy));
    XFlush(dpy);
    ASSERT_TRUE(wait_until([&] { return !any_mapped_window(); }, 10s));
  }
}

TEST_F(Startup, AtLoginWithMinimizeToTrayOffTheWindowShows) {
  std::filesystem::create_directories(app_config_dir());
  // Written before the start, so the program reads the setting at launch.
  write_file(app_config_dir() + "/desktop-settings.json", "{\"minimizeToTray\": false}");
  start_ready({"--autostart"});
  EXPECT_TRUE(main_window());
}

TEST_F(Startup, QuitFromTheTrayKeepsTheWindowStateForTheNextStart) {
  Program& p = start_ready();
  auto win = main_window();
  ASSERT_TRUE(win) << p.err();
  auto& x = session().x();
  XMoveResizeWindow(x.raw(), *win, 150, 120, 1000, 640);
  XFlush(x.raw());
  std::optional<Rect> moved;
  ASSERT_TRUE(wait_until(
      [&] {
        moved = x.geometry(*win);
        return moved && moved->width == 1000 && moved->height == 640;
      },
      10s));
  // The size is polled above; the position may still change, so it is read again only after this
  // pause.
  std::this_thread::sleep_for(300ms);  // let the position settle too
  moved = x.geometry(*win);

  auto item = session().watcher().wait_for_item(20s);
  ASSERT_TRUE(item);
  EXPECT_EQ(tray_labels(*item), (std::vector<std::string>{"Open Zelvane", "-", "Quit Zelvane"}));
  // Quitting from the tray must end the process normally, with status 0, and write the state file.
  click_tray_item(*item, "Quit Zelvane");
  auto exit = p.wait_exit(20s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited());
  EXPECT_EQ(exit->code, 0) << p.err();

  const std::string state_file = app_config_dir() + "/.window-state.json";
  ASSERT_TRUE(std::filesystem::exists(state_file));
  auto state = nlohmann::json::parse(read_file(state_file));
  // The file holds only size and maximized state for "main" as checked here; the position is
  // checked through the next start's geometry.
  EXPECT_EQ(state["main"]["width"], 1000);
  EXPECT_EQ(state["main"]["height"], 640);
  EXPECT_EQ(state["main"]["maximized"], false);

  Program& next = start_ready();
  auto again = main_window();
  ASSERT_TRUE(again) << next.err();
  std::optional<Rect> restored;
  EXPECT_TRUE(wait_until(
      [&] {
        restored = x.geometry(*again);
        // The restored position must equal the one read after the settle, not the one asked for in
        // the move, since the window manager may place it differently.
        return restored && restored->x == moved->x && restored->y == moved->y &&
               restored->width == 1000 && restored->height == 640;
      },
      10s))
      << restored->x << "," << restored->y << " " << restored->width << "x" << restored->height
      << " wanted " << moved->x << "," << moved->y;
}

TEST_F(Startup, FailedStartsEndWithAMessage) {
  struct Case {
    Env env;
    const char* message;
  };
  // Each case breaks one thing a start needs: no display, and a session bus that cannot be
  // reached.
  const Case cases[] = {
      {{{"DISPLAY", ""}}, "Failed to initialize gtk backend!"},
      {{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
       "error while starting Zelvane: cannot reach the session bus"},
  };
  for (const Case& c : cases) {
    auto p = session().start_zelvane({}, c.env);
    auto exit = p->wait_exit(30s);
    ASSERT_TRUE(exit) << c.message;
    EXPECT_NE(exit->code, 0) << c.message;
    EXPECT_NE(p->err().find(c.message), std::string::npos) << p->err();
  }
  // Neither failed start may leave a window mapped.
  EXPECT_FALSE(any_mapped_window());
}

}  // namespace
}  // namespace zelvane::e2e
