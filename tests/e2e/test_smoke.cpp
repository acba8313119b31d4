// The harness itself, and the program's start and exit under it.
#include <libsoup/soup.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <memory>

#include "tests/e2e/harness/app_test.h"
// After gtest: Xlib's macros would clash with its names.
#include <X11/Xlib.h>

namespace zelvane::e2e {
namespace {

struct Fetched {
  int status = 0;
  std::string body;
  std::string error;
};

// A plain client request to the stand-in service from the test thread.
Fetched fetch(const std::string& path, Millis timeout = 5s) {
  SoupSession* s =
      soup_session_new_with_options("timeout", static_cast<guint>(timeout.count() / 1000),
                                    "user-agent", "zelvane-smoke", nullptr);
  SoupMessage* msg = soup_message_new("GET", session().server().url(path).c_str());
  GError* err = nullptr;
  GBytes* bytes = soup_session_send_and_read(s, msg, nullptr, &err);
  Fetched f;
  if (bytes) {
    f.status = soup_message_get_status(msg);
    gsize n;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    f.body.assign(data ? data : "", n);
    g_bytes_unref(bytes);
  } else {
    f.error = err->message;
    g_error_free(err);
  }
  g_object_unref(msg);
  g_object_unref(s);
  return f;
}

// Each test has its own HOME, routes and watcher, as a test of the program has.
using Harness = AppTest;
using Launch = AppTest;

TEST_F(Harness, DisplayHasAWindowManager) {
  EXPECT_TRUE(session().x().has_window_manager());
  EXPECT_EQ(session().x().screen().width, 1600);
}

TEST_F(Harness, ServerServesTheTestAppAndRegisteredRoutes) {
  auto& server = session().server();
  for (const char* path : {"/", "/channels/@me"}) {
    auto f = fetch(path);
    EXPECT_EQ(f.status, 200) << path;
    EXPECT_NE(f.body.find("/__harness.js"), std::string::npos) << path;
  }
  server.route("/teapot", Response{.status = 418, .content_type = "text/plain", .body = "short"});
  auto teapot = fetch("/teapot");
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, "short");
  EXPECT_EQ(fetch("/missing").status, 404);

  server.route("/closed", Response::close());
  EXPECT_FALSE(fetch("/closed").error.empty());
  server.route("/silent", Response::never());
  auto silent = fetch("/silent", 1s);
  EXPECT_EQ(silent.status, 0);
  EXPECT_FALSE(silent.error.empty());

  auto req = server.wait_for_request([](const Request& r) { return r.path == "/teapot"; }, 1s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->header("user-agent"), "zelvane-smoke");
}

TEST_F(Harness, BusIsPrivateAndTheWatcherAnswers) {
  EXPECT_TRUE(g_dbus_is_supported_address(session().bus_address().c_str(), nullptr));
  EXPECT_NE(session().bus_address(), current_env()["DBUS_SESSION_BUS_ADDRESS"]);
  auto& watcher = session().watcher();
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      session().bus(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  ASSERT_TRUE(r) << err->message;
  GVariant* v;
  g_variant_get(r, "(v)", &v);
  EXPECT_TRUE(g_variant_get_boolean(v));
  g_variant_unref(v);
  g_variant_unref(r);

  r = g_dbus_connection_call_sync(session().bus(), "org.kde.StatusNotifierWatcher",
                                  "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "RegisterStatusNotifierItem",
                                  g_variant_new("(s)", "/org/example/Item"), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  ASSERT_TRUE(r) << err->message;
  g_variant_unref(r);
  auto item = watcher.wait_for_item(2s);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->bus_name, g_dbus_connection_get_unique_name(session().bus()));
  EXPECT_EQ(item->path, "/org/example/Item");
}

// Whatever the machine has installed (a file manager, the portal, the accessibility bus), the
// private bus can start only what the harness put in its own folder.
TEST_F(Harness, BusActivatesOnlyTheHarnessServices) {
  auto activatable = [] {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        session().bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &err);
    std::vector<std::string> names;
    if (!r) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
      return names;
    }
    GVariantIter* it;
    const char* name;
    g_variant_get(r, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &name)) {
      if (std::string(name) != "org.freedesktop.DBus") names.emplace_back(name);
    }
    g_variant_iter_free(it);
    g_variant_unref(r);
    return names;
  };
  EXPECT_EQ(activatable(), std::vector<std::string>{});
  session().install_bus_service("org.example.HarnessOnly", "/bin/false");
  // The bus notices the new file on its own, a moment later.
  EXPECT_TRUE(wait_until(
      [&] { return activatable() == std::vector<std::string>{"org.example.HarnessOnly"}; }, 5s));
  std::filesystem::remove(session().bus_service_dir() + "/org.example.HarnessOnly.service");
}

// The next test must see nothing of what this one leaves behind.
TEST_F(Harness, LeavesThingsBehind) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      session().bus(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
      g_variant_new("(s)", "/org/example/Left"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &err);
  ASSERT_TRUE(r) << err->message;
  g_variant_unref(r);
  // As a program's first window does: the bus starts the accessibility bus (where installed).
  r = g_dbus_connection_call_sync(session().bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "StartServiceByName",
                                  g_variant_new("(su)", "org.a11y.Bus", 0u), G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (r) {
    g_variant_unref(r);
    EXPECT_FALSE(session().bus_services().empty());
  }
  write_file(session().config_home() + "/left.txt", "x");
  server().route("/left", Response::html("left"));
}

TEST_F(Harness, ATestSeesNothingOfTheTestBefore) {
  EXPECT_TRUE(session().watcher().items().empty());
  EXPECT_TRUE(session().bus_services().empty());
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(session().home())) {
    if (e.is_regular_file()) files.push_back(e.path().lexically_relative(session().home()));
  }
  EXPECT_EQ(files, std::vector<std::string>{".config/user-dirs.dirs"});
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(fetch("/left").status, 404);
}

// A program is gone with every process of its group, those it left behind too (as WebKit's
// helpers are): until then they could write into the next test's HOME or hold its bus names.
TEST_F(Harness, AProgramIsGoneWithWhatItLeftBehind) {
  auto p = session().spawn({"sh", "-c", "sh -c 'sleep 30 & echo $!'; exec sleep 30"});
  ASSERT_TRUE(p->wait_output("\n", 10s));
  const pid_t left = std::stoi(p->out());
  ASSERT_EQ(::kill(left, 0), 0);
  p->terminate();
  EXPECT_EQ(::kill(left, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Harness, RecordingServiceAndSignalRecorder) {
  RecordingService files(session().bus_address(), "org.freedesktop.FileManager1",
                         "/org/freedesktop/FileManager1", R"(<node>
    <interface name="org.freedesktop.FileManager1">
      <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    </interface></node>)");
  const char* uris[] = {"file:///tmp/a", nullptr};
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      session().bus(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  ASSERT_TRUE(r) << err->message;
  g_variant_unref(r);
  auto call = files.wait_for_call("ShowItems", 2s);
  ASSERT_TRUE(call);
  EXPECT_EQ(print(call->params), "(['file:///tmp/a'], '')");

  SignalRecorder recorder(session().bus_address(), "com.canonical.Unity.LauncherEntry");
  ASSERT_TRUE(g_dbus_connection_emit_signal(
      session().bus(), nullptr, "/x", "com.canonical.Unity.LauncherEntry", "Update",
      g_variant_new("(sa{sv})", "app://x", nullptr), nullptr));
  auto sig = recorder.wait_for_signal([](const auto& s) { return s.member == "Update"; }, 2s);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->path, "/x");
  EXPECT_EQ(print(sig->params), "('app://x', {})");
}

TEST_F(Harness, FakeXdgOpenRecordsItsArguments) {
  auto p = session().spawn({"xdg-open", "https://example.com/a b", "--x"});
  auto exit = p->wait_exit(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(session().xdg_open_calls(),
            (std::vector<std::vector<std::string>>{{"https://example.com/a b", "--x"}}));
}

TEST_F(Harness, ProgramsSeeTheSessionEnvironment) {
  auto p =
      session().spawn({"sh", "-c",
                       "echo \"$HOME|$DISPLAY|$NO_AT_BRIDGE|$XDG_CONFIG_HOME\"; "
                       "stat -c %a \"$XDG_RUNTIME_DIR\"; cat \"$XDG_CONFIG_HOME/user-dirs.dirs\"; "
                       "echo oops >&2; exit 3"});
  auto exit = p->wait_exit(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 3);
  EXPECT_EQ(p->out(), session().home() + "|" + session().display() + "|1|" +
                          session().config_home() +
                          "\n700\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  EXPECT_EQ(p->err(), "oops\n");
}

// The page-side helpers and window queries, on a bare web view window.
TEST_F(Harness, DrivesAPageInAWindow) {
  auto& server = session().server();
  auto host =
      session().spawn({ZELVANE_E2E_PAGE_HOST, server.url("/channels/@me"), "Harness page host"});
  auto loaded = server.wait_for_report("loaded", 20s);
  ASSERT_TRUE(loaded) << host->err();
  EXPECT_EQ((*loaded)["href"], server.url("/channels/@me"));
  EXPECT_EQ(server.requests_to("/channels/@me").at(0).header("User-Agent"), (*loaded)["userAgent"]);

  EXPECT_EQ(server.eval("return document.title"), "Zelvane test app");
  EXPECT_EQ(server.eval("await new Promise(r => setTimeout(r, 10)); return {a: [6 * 7]}"),
            json({{"a", {42}}}));
  EXPECT_EQ(server.eval("return undefined"), json());
  EXPECT_THROW(server.eval("throw new Error('boom')"), std::runtime_error);
  server.eval("__zelvaneTest.report({type: 'ping', n: 1})");
  auto ping = server.wait_for_report("ping", 5s);
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["n"], 1);
  EXPECT_EQ(server.eval("return 1", 10s, (*loaded)["page"]), 1);

  auto& x = session().x();
  auto win = x.wait_window("Harness page host", 10s);
  ASSERT_TRUE(win);
  // Found from its creation on; mapped once the window manager has taken it.
  EXPECT_TRUE(wait_until([&] { return x.is_mapped(*win); }, 10s));
  auto g = x.geometry(*win);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 640);
  EXPECT_EQ(g->height, 480);
  // The test app's background.
  EXPECT_TRUE(wait_until(
      [&] { return x.pixel(g->x + g->width / 2, g->y + g->height - 5) == 0x123456; }, 10s));
  host->terminate();
}

// A window manager moves a client into its frame at a map, and sets WM_STATE only after that;
// at a withdrawal it moves the client out to the root, then removes WM_STATE. Lookups made
// right after a map or an unmap find the client in every one of those states.
TEST_F(Harness, WindowLookupsFindAClientWhileTheWindowManagerReparentsIt) {
  auto& x = session().x();
  Display* dpy = XOpenDisplay(session().display().c_str());
  ASSERT_TRUE(dpy);
  // Closing the connection destroys the windows made on it, however the test ends.
  const std::unique_ptr<Display, decltype(&XCloseDisplay)> closer(dpy, XCloseDisplay);
  const Window root = DefaultRootWindow(dpy);
  // Held still: a client inside a frame-like parent (never mapped, so no manager takes it), with
  // no WM_STATE.
  const Window frame = XCreateSimpleWindow(dpy, root, 0, 0, 300, 200, 0, 0, 0);
  const Window inside = XCreateSimpleWindow(dpy, frame, 0, 0, 200, 100, 0, 0, 0);
  XStoreName(dpy, inside, "Harness client in a frame");
  XMapWindow(dpy, inside);
  XSync(dpy, False);
  EXPECT_EQ(x.find_windows("Harness client in a frame"), std::vector<XWindow>{inside});

  // Live: lookups at once and over and over while the manager works.
  const std::string title = "Harness reparented client";
  const Window client = XCreateSimpleWindow(dpy, root, 0, 0, 200, 100, 0, 0, 0);
  XStoreName(dpy, client, title.c_str());
  int lookups = 0;
  int misses = 0;
  auto look_until = [&](auto settled) {
    return wait_until(
        [&] {
          const bool done = settled();  // read first: the last lookup sees the settled state
          ++lookups;
          if (x.find_windows(title) != std::vector<XWindow>{client}) ++misses;
          return done;
        },
        10s, 0ms);
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    XMapWindow(dpy, client);
    XFlush(dpy);
    ASSERT_TRUE(look_until([&] { return x.parent(client) != root && x.has_wm_state(client); }));
    XWithdrawWindow(dpy, client, DefaultScreen(dpy));
    XFlush(dpy);
    ASSERT_TRUE(look_until([&] { return x.parent(client) == root && !x.has_wm_state(client); }));
  }
  EXPECT_EQ(misses, 0) << "of " << lookups << " lookups";
}

// The program either is still the placeholder, which prints its name and exits, or opens its
// window and loads the start page from the stand-in service.
TEST_F(Launch, StartsUnderTheHarness) {
  Program* p = &launch();
  auto& x = session().x();
  ASSERT_TRUE(wait_until([&] { return !p->running() || x.find_window("Zelvane"); }, 30s));
  if (auto exit = p->exit_status()) {
    EXPECT_EQ(exit->code, 0) << p->err();
    EXPECT_NE(p->out().find("Zelvane"), std::string::npos);
    return;
  }
  auto win = x.find_window("Zelvane");
  ASSERT_TRUE(win);
  EXPECT_TRUE(wait_until([&] { return x.is_mapped(*win); }, 10s));
  EXPECT_TRUE(session().server().wait_for_request(
      [](const Request& r) { return r.path == "/channels/@me"; }, 30s));
  p->terminate();
}

TEST_F(Launch, WithoutADisplayFailsToInitializeGtk) {
  Program* p = &launch({}, {{"DISPLAY", ""}});
  auto exit = p->wait_exit(30s);
  ASSERT_TRUE(exit);
  EXPECT_NE(exit->code, 0);
  EXPECT_NE(p->err().find("Failed to initialize gtk backend!"), std::string::npos) << p->err();
}

}  // namespace
}  // namespace zelvane::e2e
