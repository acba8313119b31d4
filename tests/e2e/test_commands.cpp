// Page commands from the service's page through the bridge: admission, dispatch and every reply;
// the bridge object; the keyboard shortcuts driven by real key presses; "window" events; closing
// into the tray; start at login; the zoom kept across a restart.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/harness/app_test.h"
// After gtest: Xlib's macros would clash with its names.
#include <X11/Xlib.h>

namespace zelvane::e2e {
namespace {

std::string app_config_dir() { return session().config_home() + "/com.quarnel.desktop"; }
std::string settings_file() { return app_config_dir() + "/desktop-settings.json"; }
std::string autostart_file() { return session().config_home() + "/autostart/Zelvane.desktop"; }

using Commands = AppTest;

// ---- replies

struct Case {
  const char* command;
  const char* args;  // JavaScript expression
  const char* reply;
};

TEST_F(Commands, EveryCommandAnswersExactly) {
  ASSERT_FALSE(start().empty());
  const std::string desktop_state =
      R"(ok {"version":")" ZELVANE_VERSION R"(","platform":"linux","minimizeToTray":true,)"
      R"("autostart":false,)"
      R"("update":{"status":"idle"}})";
  const Case cases[] = {
      // app_zoom: argument errors; the valid steps are tested with the settings file.
      {"app_zoom", "{}",
       "error invalid args `step` for command `app_zoom`: command app_zoom missing required key "
       "step"},
      {"app_zoom", "{step: '1'}",
       "error invalid args `step` for command `app_zoom`: invalid type: expected i32, found "
       "string"},
      {"app_zoom", "{step: 1.5}",
       "error invalid args `step` for command `app_zoom`: invalid type: expected i32, found float"},
      {"app_zoom", "{step: 2147483648}",
       "error invalid args `step` for command `app_zoom`: invalid value: integer 2147483648 is out "
       "of range for i32"},
      {"app_zoom", "[1]",
       "error invalid args `step` for command `app_zoom`: command app_zoom missing required key "
       "step"},
      {"app_zoom", "new Uint8Array([1, 2, 3])",
       "error invalid args `step` for command `app_zoom`: command app_zoom expected a value for "
       "key step but the IPC call used a bytes payload"},
      {"app_zoom", "new ArrayBuffer(4)",
       "error invalid args `step` for command `app_zoom`: command app_zoom expected a value for "
       "key step but the IPC call used a bytes payload"},
      // window_control: argument errors and unknown actions; the actions have their own test.
      {"window_control", "{}",
       "error invalid args `action` for command `window_control`: command window_control missing "
       "required key action"},
      {"window_control", "{action: 5}",
       "error invalid args `action` for command `window_control`: invalid type: expected a "
       "string, found integer"},
      {"window_control", "{action: 'Minimize'}", "error unknown_action"},
      {"window_control", "{action: ''}", "error unknown_action"},
      {"window_control", "{action: 'maximize'}", "error unknown_action"},
      // desktop_state takes any arguments, raw bytes included.
      {"desktop_state", "{}", desktop_state.c_str()},
      {"desktop_state", "{unrelated: 1}", desktop_state.c_str()},
      {"desktop_state", "new Uint8Array([7])", desktop_state.c_str()},
      {"desktop_state", "undefined", desktop_state.c_str()},
      {"set_autostart", "{}",
       "error invalid args `on` for command `set_autostart`: command set_autostart missing "
       "required key on"},
      {"set_autostart", "{on: 'yes'}",
       "error invalid args `on` for command `set_autostart`: invalid type: expected a boolean, "
       "found string"},
      {"set_minimize_to_tray", "{on: 'true'}",
       "error invalid args `on` for command `set_minimize_to_tray`: invalid type: expected a "
       "boolean, found string"},
      {"set_minimize_to_tray", "{on: true}", "ok null"},
      {"set_push_to_talk", "{}", "ok null"},
      {"set_push_to_talk", "{code: null}", "ok null"},
      {"set_push_to_talk", "{code: 5}",
       "error invalid args `code` for command `set_push_to_talk`: invalid type: expected a "
       "string or null, found integer"},
      {"set_push_to_talk", "{code: 'Mouse1'}", "error unsupported_key"},
      {"set_unread", "{count: 3}", "ok null"},
      {"set_unread", "{count: 0}", "ok null"},
      {"set_unread", "{count: -1}",
       "error invalid args `count` for command `set_unread`: invalid value: integer -1 is out of "
       "range for u32"},
      {"set_unread", "{count: 4294967296}",
       "error invalid args `count` for command `set_unread`: invalid value: integer 4294967296 is "
       "out of range for u32"},
      {"set_unread", "{}",
       "error invalid args `count` for command `set_unread`: command set_unread missing required "
       "key count"},
      {"restart_to_update", "{}", "error no_update"},
      {"reveal_download", "{}", "error no_download"},
      {"show_notification", "{title: 'a', body: 'b', href: 'https://example.com/'}", "ok false"},
      {"show_notification", "{title: '', body: '', href: ''}", "ok false"},
      {"show_notification", "{title: 'a'}",
       "error invalid args `body` for command `show_notification`: command show_notification "
       "missing required key body"},
      {"show_notification", "{title: 'a', body: 'b'}",
       "error invalid args `href` for command `show_notification`: command show_notification "
       "missing required key href"},
      {"show_notification", "{title: 1}",
       "error invalid args `title` for command `show_notification`: invalid type: expected a "
       "string, found integer"},
      {"open_devtools", "{}", "ok null"},
      {"open_devtools", "{unrelated: true}", "ok null"},
      {"share_sources", "{thumbWidth: 320}", "error unsupported"},
      {"share_sources", "{thumbWidth: -1}",
       "error invalid args `thumbWidth` for command `share_sources`: invalid value: integer -1 is "
       "out of range for u32"},
      {"share_sources", "{thumbWidth: 0.5}",
       "error invalid args `thumbWidth` for command `share_sources`: invalid type: expected u32, "
       "found float"},
      {"share_start", "{args: null}", "error unsupported"},
      {"share_start", "{args: {a: 1}}", "error unsupported"},
      {"share_start", "{args: 3}", "error unsupported"},
      {"share_start", "{}",
       "error invalid args `args` for command `share_start`: command share_start missing "
       "required key args"},
      {"share_switch", "{sourceId: 's', audio: true}", "error unsupported"},
      {"share_switch", "{sourceId: 1}",
       "error invalid args `sourceId` for command `share_switch`: invalid type: expected a "
       "string, found integer"},
      {"share_switch", "{sourceId: 's'}",
       "error invalid args `audio` for command `share_switch`: command share_switch missing "
       "required key audio"},
      {"share_switch", "new Uint8Array([1])",
       "error invalid args `sourceId` for command `share_switch`: command share_switch expected a "
       "value for key sourceId but the IPC call used a bytes payload"},
      {"share_stop", "{}", "ok null"},
      {"share_stop", "{unrelated: 1}", "ok null"},
      // Names that are no command, and commands of the stock manifests, are refused.
      {"APP_ZOOM", "{step: 1}", "error Command APP_ZOOM not allowed by ACL"},
      {"app_zoom ", "{step: 1}", "error Command app_zoom  not allowed by ACL"},
      {"appzoom", "{step: 1}", "error Command appzoom not allowed by ACL"},
      {"start_dragging", "{}", "error Command start_dragging not allowed by ACL"},
      {"plugin:window|start_dragging", "{}",
       "error Command plugin:window|start_dragging not allowed by ACL"},
      {"plugin:autostart|enable", "{}", "error Command plugin:autostart|enable not allowed by ACL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args), c.reply) << c.command << " " << c.args;
  }
  // The status as read beside the check it starts: before it, during it, or after the stand-in's
  // "no update" (the update group tests the sequence).
  const std::string checked = invoke("check_for_updates", "{}");
  EXPECT_TRUE(checked == R"(ok {"status":"idle"})" || checked == R"(ok {"status":"checking"})" ||
              checked == R"(ok {"status":"upToDate"})")
      << checked;
  EXPECT_FALSE(std::filesystem::exists(autostart_file()));
}

// Many calls at once, the asynchronous ones among them: each promise gets its own reply.
TEST_F(Commands, ConcurrentCallsEachGetTheirOwnReply) {
  ASSERT_FALSE(start().empty());
  json replies = eval(R"(
    const calls = [];
    for (let i = 0; i < 40; i++) {
      const name = ['share_stop', 'share_sources', 'open_devtools', 'show_notification'][i % 4];
      const args = i % 4 === 1 ? {thumbWidth: i} : {title: 't', body: String(i), href: ''};
      calls.push(window.__zelvaneInvoke(name, args).then((v) => ['ok', v], (e) => ['error', e]));
    }
    return await Promise.all(calls);)");
  ASSERT_EQ(replies.size(), 40u);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const json expected = i % 4 == 1   ? json{"error", "unsupported"}
                          : i % 4 == 3 ? json{"ok", false}
                                       : json{"ok", nullptr};
    EXPECT_EQ(replies[i], expected) << i;
  }
}

// ---- who may call

// A page in a cross-origin iframe has no invoke function and no way to the native handler; the
// same frame's forged request event is not answered.
TEST_F(Commands, CrossOriginFramesCannotReachTheBridge) {
  auto& server = session().server();
  const std::string frame_origin = "http://localhost:" + std::to_string(server.port());
  server.route("/frame", Response::html(R"(<!doctype html><meta charset="utf-8"><script>
    (async () => {
      const seen = {
        invoke: typeof window.__zelvaneInvoke,
        handlers: typeof (window.webkit && window.webkit.messageHandlers &&
                          window.webkit.messageHandlers.zelvaneCommand),
      };
      try { seen.parent = typeof parent.__zelvaneInvoke; } catch (e) { seen.parent = 'blocked'; }
      let answered = false;
      document.addEventListener('__zelvane_reply__', () => { answered = true; });
      document.dispatchEvent(new CustomEvent('__zelvane_invoke__',
          {detail: '1\n["set_autostart",{"on":true}]'}));
      await new Promise((r) => setTimeout(r, 1500));
      seen.answered = answered;
      fetch('/__report', {method: 'POST', headers: {'Content-Type': 'application/json'},
                          body: JSON.stringify({type: 'frame', origin: location.origin, seen})});
    })();
    </script>)"));
  ASSERT_FALSE(start().empty());
  eval("const f = document.createElement('iframe'); f.src = " +
       json(frame_origin + "/frame").dump() + "; document.body.appendChild(f);");
  auto report = server.wait_for_report("frame", 15s);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["origin"], frame_origin);
  EXPECT_EQ((*report)["seen"], json({{"invoke", "undefined"},
                                     {"handlers", "undefined"},
                                     {"parent", "blocked"},
                                     {"answered", false}}));
  EXPECT_FALSE(std::filesystem::exists(autostart_file()));
  // The top frame still calls as before.
  EXPECT_EQ(invoke("share_stop"), "ok null");
}

// A page of another scheme (a blob: page made by the service's own page) is refused too.
TEST_F(Commands, PagesOfAnotherSchemeAreRefused) {
  ASSERT_FALSE(start().empty());
  auto& server = session().server();
  server.clear_reports();
  eval(R"(
    const page = `<script>
      window.__zelvaneInvoke('desktop_state', {}).then(
          (v) => 'ok ' + JSON.stringify(v), (e) => 'error ' + e).then((reply) =>
        fetch(${JSON.stringify(location.origin)} + '/__report', {method: 'POST',
            headers: {'Content-Type': 'application/json'},
            body: JSON.stringify({type: 'blob', href: location.href, reply})}));
    </script>`;
    const url = URL.createObjectURL(new Blob([page], {type: 'text/html'}));
    setTimeout(() => { location.href = url; }, 0);)");
  auto report = server.wait_for_report("blob", 20s);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["href"].get<std::string>().rfind("blob:", 0), 0u);
  EXPECT_EQ((*report)["reply"], "error Command desktop_state not allowed by ACL");
}

// ---- the bridge object

TEST_F(Commands, TheBridgeObjectIsFrozenInMemberOrder) {
  // The page's first script already sees the bridge object and the invoke function.
  session().server().route(kStartPage, Response::html(R"(<!doctype html><script>
      window.__early = [typeof window.__QUARNEL_DESKTOP__, typeof window.__zelvaneInvoke];
    </script><script src="/__harness.js"></script>)"));
  ASSERT_FALSE(start().empty());
  EXPECT_EQ(eval("return window.__early"), json({"object", "function"}));
  json seen = eval(R"(
    const d = window.__QUARNEL_DESKTOP__;
    const before = JSON.stringify(d);
    d.platform = 'other';
    d.extra = 1;
    delete d.version;
    let strictThrows = false;
    try { (() => { 'use strict'; d.bridge = 4; })(); } catch (e) { strictThrows = e instanceof TypeError; }
    const after = JSON.stringify(d);
    window.__QUARNEL_DESKTOP__ = 5;
    return {before, after, frozen: Object.isFrozen(d), keys: Object.keys(d), strictThrows,
            replaced: window.__QUARNEL_DESKTOP__};)");
  const std::string expected = R"({"platform":"linux","version":")" ZELVANE_VERSION
                               R"(","bridge":3,"share":false,"chrome":null,"appUrl":")" +
                               session().server().url(kStartPage) + R"("})";
  EXPECT_EQ(seen["before"], expected);
  EXPECT_EQ(seen["after"], expected);
  EXPECT_EQ(seen["frozen"], true);
  EXPECT_EQ(seen["keys"], json({"platform", "version", "bridge", "share", "chrome", "appUrl"}));
  EXPECT_EQ(seen["strictThrows"], true);
  EXPECT_EQ(seen["replaced"], 5);
}

// ---- window events and window commands

const char kRecordEvents[] = R"(
    window.__events = [];
    addEventListener('quarnel:desktop', (e) => {
      // The update check 10 s after start sends its own events.
      if (e.detail.kind !== 'update') window.__events.push(JSON.stringify(e.detail));
    });)";

std::string window_event(bool focused, bool maximized) {
  return std::string(R"({"data":{"focused":)") + (focused ? "true" : "false") + R"(,"maximized":)" +
         (maximized ? "true" : "false") + R"(},"kind":"window"})";
}

TEST_F(Commands, MaximizeAndFocusChangesArriveOnceEach) {
  ASSERT_FALSE(start().empty());
  auto win = main_window();
  ASSERT_TRUE(win);
  run({"xdotool", "windowactivate", "--sync", std::to_string(*win)});
  ASSERT_TRUE(wait_until(
      [&] {
        return invoke("window_control", "{action: 'state'}") ==
               R"(ok {"maximized":false,"focused":true})";
      },
      10s));
  eval(kRecordEvents);
  auto events = [&] { return eval("return window.__events"); };
  auto settle_to = [&](const json& expected) {
    wait_until([&] { return events() == expected; }, 10s, 100ms);
    std::this_thread::sleep_for(700ms);  // and nothing more follows
    return events();
  };

  invoke("window_control", "{action: 'toggle_maximize'}");
  EXPECT_EQ(settle_to({window_event(true, true)}), json({window_event(true, true)}));
  EXPECT_EQ(invoke("window_control", "{action: 'state'}"),
            R"(ok {"maximized":true,"focused":true})");

  eval("window.__events = []");
  invoke("window_control", "{action: 'toggle_maximize'}");
  EXPECT_EQ(settle_to({window_event(true, false)}), json({window_event(true, false)}));

  // A resize that keeps the maximized state sends nothing.
  eval("window.__events = []");
  run({"xdotool", "windowsize", "--sync", std::to_string(*win), "1000", "700"});
  EXPECT_EQ(settle_to(json::array()), json::array());

  // Another window takes the focus, then the program's window gets it back.
  auto other =
      session().spawn({ZELVANE_E2E_PAGE_HOST, session().server().url("/other"), "Focus thief"});
  auto thief = session().x().wait_mapped_window("Focus thief", 20s);
  ASSERT_TRUE(thief);
  run({"xdotool", "windowactivate", "--sync", std::to_string(*thief)});
  EXPECT_EQ(settle_to({window_event(false, false)}), json({window_event(false, false)}));
  eval("window.__events = []");
  run({"xdotool", "windowactivate", "--sync", std::to_string(*win)});
  EXPECT_EQ(settle_to({window_event(true, false)}), json({window_event(true, false)}));
  other->terminate();
}

// Events go only to the service's own pages: on a page of the local origin's http form (which
// serves the stand-in here, and is not in-app) a focus change sends nothing.
TEST_F(Commands, WindowEventsSkipPagesThatAreNotInApp) {
  ASSERT_FALSE(start().empty());
  auto& server = session().server();
  auto win = main_window();
  ASSERT_TRUE(win);
  run({"xdotool", "windowactivate", "--sync", std::to_string(*win)});
  const std::string other =
      "http://zelvane.localhost:" + std::to_string(server.port()) + std::string(kStartPage);
  server.clear_reports();
  eval("setTimeout(() => { location.href = " + json(other).dump() + "; }, 0);");
  auto loaded = server.wait_for_report(
      [&](const json& r) { return r["type"] == "loaded" && r["href"] == other; }, 20s);
  ASSERT_TRUE(loaded);
  page_ = (*loaded)["page"];
  eval(kRecordEvents);
  auto thief_program =
      session().spawn({ZELVANE_E2E_PAGE_HOST, session().server().url("/other"), "Focus thief"});
  auto thief = session().x().wait_mapped_window("Focus thief", 20s);
  ASSERT_TRUE(thief);
  run({"xdotool", "windowactivate", "--sync", std::to_string(*thief)});
  run({"xdotool", "windowactivate", "--sync", std::to_string(*win)});
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(eval("return window.__events"), json::array());
  thief_program->terminate();
}

TEST_F(Commands, CloseHidesIntoTheTrayOnlyWithMinimizeToTray) {
  ASSERT_FALSE(start().empty());
  auto win = main_window();
  ASSERT_TRUE(win);
  auto& x = session().x();
  // The window manager's close (a close request like the window's close button).
  run({"xdotool", "windowactivate", "--sync", std::to_string(*win)});
  run({"xdotool", "key", "alt+F4"});
  ASSERT_TRUE(wait_until([&] { return !x.is_mapped(*win); }, 10s));
  EXPECT_TRUE(program().running());
  EXPECT_EQ(x.find_windows("Zelvane").size(), 1u);
  // Still running behind the hidden window, and shown again by the command's own close path.
  EXPECT_EQ(invoke("window_control", "{action: 'close'}").substr(0, 3), "ok ");
  EXPECT_FALSE(x.is_mapped(*win));
  EXPECT_EQ(x.find_windows("Zelvane").size(), 1u);

  EXPECT_EQ(invoke("set_minimize_to_tray", "{on: false}"), "ok null");
  EXPECT_EQ(read_file(settings_file()), "{\n  \"minimizeToTray\": false,\n  \"zoom\": 1.0\n}");
  session().server().eval("window.__zelvaneInvoke('window_control', {action: 'close'}); return 1",
                          10s, page_);
  EXPECT_TRUE(wait_until([&] { return x.find_windows("Zelvane").empty(); }, 10s));
}

// "drag" hands the window to the window manager's move, which follows the pointer; "minimize"
// iconifies it. Both answer the status read right after the request.
TEST_F(Commands, DragAndMinimizeActOnTheWindow) {
  ASSERT_FALSE(start().empty());
  auto win = main_window();
  ASSERT_TRUE(win);
  auto& x = session().x();
  run({"xdotool", "windowactivate", "--sync", std::to_string(*win)});
  run({"xdotool", "windowsize", "--sync", std::to_string(*win), "1000", "600"});
  run({"xdotool", "windowmove", "--sync", std::to_string(*win), "50", "50"});
  auto g = x.geometry(*win);
  ASSERT_TRUE(g);
  // As a page's title bar does it: the drag starts while the button is down.
  eval(R"(addEventListener('mousedown', () => {
    window.__zelvaneInvoke('window_control', {action: 'drag'}).then((v) => { window.__drag = v; });
  });)");
  run({"xdotool", "mousemove", "--sync", std::to_string(g->x + 200), std::to_string(g->y + 200)});
  run({"xdotool", "mousedown", "1"});
  ASSERT_TRUE(wait_until([&] { return !eval("return window.__drag").is_null(); }, 5s));
  EXPECT_EQ(eval("return window.__drag"), json({{"maximized", false}, {"focused", true}}));
  for (int step = 1; step <= 4; ++step) {
    run({"xdotool", "mousemove", "--sync", std::to_string(g->x + 200 + 25 * step),
         std::to_string(g->y + 200 + 12 * step)});
  }
  run({"xdotool", "mouseup", "1"});
  std::optional<Rect> moved;
  EXPECT_TRUE(wait_until(
      [&] {
        moved = x.geometry(*win);
        return moved && moved->x == g->x + 100 && moved->y == g->y + 48;
      },
      5s))
      << moved->x << "," << moved->y << " from " << g->x << "," << g->y;

  EXPECT_EQ(invoke("window_control", "{action: 'minimize'}").substr(0, 3), "ok ");
  EXPECT_TRUE(wait_until([&] { return !x.is_mapped(*win); }, 10s));
  EXPECT_TRUE(program().running());
}

// ---- start at login, zoom, reload

TEST_F(Commands, SetAutostartWritesAndRemovesTheEntry) {
  ASSERT_FALSE(start().empty());
  EXPECT_EQ(invoke("set_autostart", "{on: true}"), "ok true");
  EXPECT_EQ(read_file(autostart_file()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Zelvane\n"
            "Comment=Zelvane startup script\nExec=" +
                Session::program_path() + " --autostart\nStartupNotify=false\nTerminal=false\n");
  EXPECT_EQ(invoke("set_autostart", "{on: true}"), "ok true");
  EXPECT_NE(invoke("desktop_state").find(R"("autostart":true)"), std::string::npos);
  EXPECT_EQ(invoke("set_autostart", "{on: false}"), "ok false");
  EXPECT_FALSE(std::filesystem::exists(autostart_file()));
  EXPECT_NE(invoke("desktop_state").find(R"("autostart":false)"), std::string::npos);
}

TEST_F(Commands, ZoomStepsAreSavedAndKeptAcrossARestart) {
  ASSERT_FALSE(start().empty());
  const double width = eval("return innerWidth").get<double>();
  const struct {
    int step;
    const char* reply;
  } steps[] = {{1, "ok 1.1"}, {5, "ok 1.25"}, {-3, "ok 1.1"}, {0, "ok 1"},
               {0, "ok 1"},   {1, "ok 1.1"},  {1, "ok 1.25"}};
  for (const auto& s : steps) {
    EXPECT_EQ(invoke("app_zoom", "{step: " + std::to_string(s.step) + ", unrelated: 1}"), s.reply)
        << s.step;
  }
  EXPECT_EQ(read_file(settings_file()), "{\n  \"minimizeToTray\": true,\n  \"zoom\": 1.25\n}");
  EXPECT_NEAR(eval("return innerWidth").get<double>(), width / 1.25, 2);

  program().terminate();
  ASSERT_FALSE(start().empty());
  EXPECT_NEAR(eval("return innerWidth").get<double>(), width / 1.25, 2);
  EXPECT_EQ(invoke("app_zoom", "{step: 1}"), "ok 1.5");
}

TEST_F(Commands, ReloadGoesThroughTheSplashPageAndKeepsTheTarget) {
  ASSERT_FALSE(start().empty());
  auto& server = session().server();
  server.route("/channels/123", Response::html(R"(<script src="/__harness.js"></script>)"));
  const std::string target = server.url("/channels/123?x=1#part");
  eval("setTimeout(() => { location.href = " + json(target).dump() + "; }, 0);");
  ASSERT_TRUE(wait_reload());
  server.clear_reports();
  EXPECT_EQ(invoke("app_reload", "{unrelated: 1}"), "ok null");
  auto loaded = server.wait_for_report("loaded", 20s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["href"], target);
  page_ = (*loaded)["page"];
}

// ---- keyboard shortcuts, with real key presses

// The start page, recording every key-down that reaches the page's own listeners.
const char kKeyPage[] = R"(<!doctype html><meta charset="utf-8"><title>Zelvane test app</title>
<script>
  window.__keys = [];
  const modifiers = ['Control', 'Shift', 'Alt', 'Meta', 'Super', 'Hyper', 'OS'];
  addEventListener('keydown', (e) => {
    if (!modifiers.includes(e.key)) {
      window.__keys.push(e.key + ' ' + e.code + (e.metaKey ? ' meta' : '') + (e.altKey ? ' alt' : ''));
    }
  });
</script>
<script src="/__harness.js"></script>)";

class Keyboard : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    session().server().route(kStartPage, Response::html(kKeyPage));
    ASSERT_FALSE(start().empty());
    win_ = main_window();
    ASSERT_TRUE(win_);
    run({"xdotool", "windowactivate", "--sync", std::to_string(*win_)});
  }

  static void press(const std::string& keys) { run({"xdotool", "key", keys}); }
  static double saved_zoom() {
    if (!std::filesystem::exists(settings_file())) return 1.0;
    return json::parse(read_file(settings_file()))["zoom"].get<double>();
  }
  json keys_seen() { return eval("return window.__keys"); }
  // Whether a new page load follows within `timeout`.
  bool reloads(Millis timeout) { return wait_reload(timeout); }

  std::optional<XWindow> win_;
};

TEST_F(Keyboard, ReloadKeys) {
  struct KeyCase {
    const char* keys;
    bool reload;
    const char* passed = nullptr;  // what reached the page
  };
  const KeyCase cases[] = {
      {"F5", true},
      {"shift+F5", true},
      {"ctrl+F5", true},
      {"alt+F5", true},
      {"ctrl+r", true},
      {"ctrl+shift+r", true},
      {"ctrl+alt+r", false, "r KeyR alt"},
  };
  for (const KeyCase& c : cases) {
    session().server().clear_reports();
    press(c.keys);
    if (c.reload) {
      EXPECT_TRUE(reloads(10s)) << c.keys;
      EXPECT_EQ(keys_seen(), json::array()) << c.keys;
    } else {
      EXPECT_FALSE(reloads(1500ms)) << c.keys;
      EXPECT_EQ(keys_seen(), json({c.passed})) << c.keys;
      eval("window.__keys = []");
    }
  }
}

TEST_F(Keyboard, ZoomKeysByKeyAndByKeypadCode) {
  struct KeyCase {
    const char* keys;
    double zoom;         // saved afterwards
    const char* passed;  // what reached the page, or nullptr
  };
  const KeyCase cases[] = {
      {"ctrl+equal", 1.1, nullptr},
      {"ctrl+shift+equal", 1.25, nullptr},  // key "+"
      {"ctrl+KP_Add", 1.5, nullptr},
      {"ctrl+minus", 1.25, nullptr},
      {"ctrl+shift+minus", 1.1, nullptr},  // key "_"
      {"ctrl+KP_Subtract", 1.0, nullptr},
      {"ctrl+KP_Subtract", 0.9, nullptr},
      {"ctrl+0", 1.0, nullptr},
      {"ctrl+equal", 1.1, nullptr},
      {"ctrl+KP_Insert", 1.0, nullptr},  // the keypad zero without Num Lock: code "Numpad0"
      {"ctrl+alt+equal", 1.0, "= Equal alt"},
      {"ctrl+equal", 1.1, nullptr},
      {"ctrl+shift+0", 1.1, ") Digit0"},
  };
  for (const KeyCase& c : cases) {
    press(c.keys);
    if (c.passed) {
      EXPECT_TRUE(wait_until([&] { return keys_seen() == json({c.passed}); }, 5s))
          << c.keys << ": " << keys_seen();
      eval("window.__keys = []");
      EXPECT_EQ(saved_zoom(), c.zoom) << c.keys;
    } else {
      EXPECT_TRUE(wait_until([&] { return saved_zoom() == c.zoom; }, 5s))
          << c.keys << ": " << saved_zoom();
      EXPECT_EQ(keys_seen(), json::array()) << c.keys;
    }
  }
}

// Holding a zoom key zooms on every repeat; holding Control+R reloads once, and its repeats are
// swallowed on the page that follows too.
TEST_F(Keyboard, HeldKeys) {
  run({"xdotool", "keydown", "ctrl+equal"});
  std::this_thread::sleep_for(1500ms);
  run({"xdotool", "keyup", "equal"});
  run({"xdotool", "keyup", "ctrl"});
  EXPECT_TRUE(wait_until([&] { return saved_zoom() == 2.0; }, 5s)) << saved_zoom();

  auto& server = session().server();
  server.clear_reports();
  run({"xdotool", "keydown", "ctrl+r"});
  std::this_thread::sleep_for(2500ms);
  // The key before the modifier: a repeat after Control went up would be a plain "r".
  run({"xdotool", "keyup", "r"});
  run({"xdotool", "keyup", "ctrl"});
  std::this_thread::sleep_for(1500ms);
  std::size_t loads = 0;
  for (const json& r : server.reports()) loads += r["type"] == "loaded" && r["top"] == true;
  EXPECT_EQ(loads, 1u);
  ASSERT_TRUE(reloads(1s));
  EXPECT_EQ(keys_seen(), json::array());
}

// The default keymap puts Meta on the Alt modifier; with Meta on a modifier of its own, the
// desktop reports it as Meta, and it works as Control.
TEST_F(Keyboard, MetaWorksAsControl) {
  run({"xmodmap", "-e", "keycode 64 = Alt_L", "-e", "keycode 205 = Meta_L", "-e",
       "remove mod1 = Meta_L", "-e", "add mod1 = Alt_L", "-e", "add mod3 = Meta_L"});
  struct Restore {
    // The group's other tests expect the default keymap.
    ~Restore() {
      session()
          .spawn({"xmodmap", "-e", "remove mod3 = Meta_L", "-e", "keycode 64 = Alt_L Meta_L", "-e",
                  "keycode 205 = NoSymbol Meta_L NoSymbol Meta_L", "-e", "add mod1 = Meta_L"})
          ->wait_exit(10s);
    }
  } restore;
  const struct {
    const char* keys;
    double zoom;
  } zooms[] = {{"meta+equal", 1.1}, {"meta+KP_Add", 1.25}, {"meta+minus", 1.1}, {"meta+0", 1.0}};
  for (const auto& z : zooms) {
    press(z.keys);
    EXPECT_TRUE(wait_until([&] { return saved_zoom() == z.zoom; }, 5s))
        << z.keys << ": " << saved_zoom();
  }
  press("meta+alt+r");
  EXPECT_FALSE(reloads(1500ms));
  EXPECT_EQ(keys_seen(), json({"r KeyR meta alt"}));
  session().server().clear_reports();
  press("meta+r");
  EXPECT_TRUE(reloads(10s));
  EXPECT_EQ(keys_seen(), json::array());
}

// On the splash page the reload aims at the start page. The splash page shown may be aimed at
// another page of the service (a reload from there while the service is down) or at the start
// page itself: either way it loads afresh and probes the service again, although the new address
// differs from the current one only in its fragment or not at all.
TEST_F(Commands, ReloadOnTheSplashPageLoadsItAgain) {
  auto& server = session().server();
  server.route("/channels/123", Response::html(R"(<script src="/__harness.js"></script>)"));
  ASSERT_FALSE(start().empty());
  eval("setTimeout(() => { location.href = '/channels/123'; }, 0);");
  ASSERT_TRUE(wait_reload());
  server.route("/", Response::never());  // the splash page waits on its probe
  auto probes = [&] { return server.requests_to("/").size(); };
  const std::size_t before = probes();
  EXPECT_EQ(invoke("app_reload"), "ok null");
  ASSERT_TRUE(wait_until([&] { return probes() == before + 1; }, 10s));
  auto win = main_window();
  ASSERT_TRUE(win);
  run({"xdotool", "windowactivate", "--sync", std::to_string(*win)});
  for (const char* keys : {"F5", "ctrl+r"}) {
    const std::size_t now = probes();
    run({"xdotool", "key", keys});
    EXPECT_TRUE(wait_until([&] { return probes() == now + 1; }, 10s)) << keys;
  }
}

}  // namespace
}  // namespace zelvane::e2e

namespace zelvane::e2e {
namespace {

// ---- hostile pages

// Sends one raw request event, as a page can without the invoke function, and answers the reply
// envelope's text.
std::string raw_call_snippet(const std::string& body_js) {
  return "const body = " + body_js + R"(;
    return await new Promise((resolve) => {
      const id = '4242';
      const on = (e) => {
        if (typeof e.detail !== 'string' || !e.detail.startsWith(id + '\n')) return;
        document.removeEventListener('__zelvane_reply__', on);
        resolve(e.detail.slice(id.length + 1));
      };
      document.addEventListener('__zelvane_reply__', on);
      document.dispatchEvent(new CustomEvent('__zelvane_invoke__', {detail: id + '\n' + body}));
    });)";
}

std::string nested_call(const std::string& command, int depth) {
  return "'[" + json(command).dump() + ",' + '['.repeat(" + std::to_string(depth) +
         ") + ']'.repeat(" + std::to_string(depth) + ") + ']'";
}

// Arguments nested 200,000 levels deep (400 KB) are never read for a refused page, and an
// admitted one gets a clear error for them; the program stays up throughout.
TEST_F(Commands, DeeplyNestedArgumentsAreRefusedWithoutHarm) {
  auto& server = session().server();
  ASSERT_FALSE(start().empty());
  // The shell's local host name over http: a page the window may show that is not the service's.
  const std::string foreign =
      "http://zelvane.localhost:" + std::to_string(server.port()) + kStartPage;
  server.clear_reports();
  eval("setTimeout(() => { location.href = " + json(foreign).dump() + "; }, 0);");
  ASSERT_TRUE(wait_reload());
  EXPECT_EQ(eval(raw_call_snippet(nested_call("share_stop", 200000))),
            R"({"ok":false,"error":"Command share_stop not allowed by ACL"})");
  EXPECT_TRUE(program().running());

  eval("setTimeout(() => { location.href = " + json(server.url(kStartPage)).dump() + "; }, 0);");
  ASSERT_TRUE(wait_reload());
  const std::string too_deep =
      R"({"ok":false,"error":"malformed command message: arguments nested deeper than 128 levels"})";
  EXPECT_EQ(eval(raw_call_snippet(nested_call("share_stop", 200000))), too_deep);
  EXPECT_EQ(eval(raw_call_snippet(nested_call("share_stop", 129))), too_deep);
  EXPECT_EQ(eval(raw_call_snippet(nested_call("share_stop", 128))), R"({"ok":true,"value":null})");
  EXPECT_TRUE(program().running());
  EXPECT_EQ(invoke("share_stop"), "ok null");
}

// While a foreign page's navigation is redirected to an in-app page that has not answered yet,
// the web view's URL already names the service but the foreign document is still shown: window
// events must not reach it.
TEST_F(Commands, WindowEventsNeverReachAForeignDocumentBeforeTheInAppPageCommits) {
  auto& server = session().server();
  const std::string pending = server.url("/channels/pending");
  server.route("/channels/pending", Response::never());
  server.route("/to-app", Response{.status = 302, .headers = {{"Location", pending}}});
  ASSERT_FALSE(start().empty());
  auto win = main_window();
  ASSERT_TRUE(win);
  // The shell's local host name over http: a page the window may show that is not the service's.
  const std::string foreign_origin = "http://zelvane.localhost:" + std::to_string(server.port());
  eval("setTimeout(() => { location.href = " + json(foreign_origin + kStartPage).dump() +
       "; }, 0);");
  ASSERT_TRUE(wait_reload());
  // The page cannot be asked while it navigates: it reports every event it sees, and ticks.
  eval(R"(
    addEventListener('quarnel:desktop', (e) =>
        __zelvaneTest.report({type: 'foreign-event', detail: JSON.stringify(e.detail)}));
    let n = 0;
    setInterval(() => __zelvaneTest.report({type: 'tick', n: ++n, origin: location.origin}), 100);
    setTimeout(() => { location.href = '/to-app'; }, 0);)");
  ASSERT_TRUE(
      server.wait_for_request([](const Request& r) { return r.path == "/channels/pending"; }, 20s));
  auto ticks = [&] {
    int count = 0;
    for (const json& r : server.reports()) {
      if (r["type"] == "tick") ++count;
    }
    return count;
  };
  const int before = ticks();

  auto other = session().spawn({ZELVANE_E2E_PAGE_HOST, server.url("/other"), "Focus thief"});
  auto thief = session().x().wait_mapped_window("Focus thief", 20s);
  ASSERT_TRUE(thief);
  for (int round = 0; round < 2; ++round) {
    run({"xdotool", "windowactivate", "--sync", std::to_string(*thief)});
    run({"xdotool", "windowactivate", "--sync", std::to_string(*win)});
  }
  // The foreign document is still shown and running.
  ASSERT_TRUE(wait_until([&] { return ticks() >= before + 10; }, 10s)) << ticks() - before;
  for (const json& r : server.reports()) {
    EXPECT_NE(r["type"], "foreign-event") << r.dump();
    if (r["type"] == "tick") {
      EXPECT_EQ(r["origin"], foreign_origin);
    }
  }
  other->terminate();
}

// What the README says of frames: a same-origin frame has no invoke function of its own but can
// call its parent's, which is the top document's code and calls as the top document.
TEST_F(Commands, SameOriginFramesCallOnlyThroughTheTopDocumentsFunction) {
  ASSERT_FALSE(start().empty());
  json seen = eval(R"(
    const f = document.createElement('iframe');
    f.srcdoc = '<p>frame</p>';
    await new Promise((resolve) => { f.onload = resolve; document.body.appendChild(f); });
    const w = f.contentWindow;
    return {own: typeof w.__zelvaneInvoke, origin: w.origin,
            reply: await w.parent.__zelvaneInvoke('share_stop', {}).then(
                (v) => 'ok ' + JSON.stringify(v), (e) => 'error ' + e)};)");
  EXPECT_EQ(
      seen,
      json({{"own", "undefined"}, {"origin", session().server().origin()}, {"reply", "ok null"}}));
}

// Closing window "main" with minimize-to-tray off destroys the window and its web view and ends
// the program: nothing of it may be touched after it is gone (the sanitizer build aborts on that,
// and reports it on standard error).
TEST_F(Commands, ClosingTheWindowTearsItDownCleanly) {
  ASSERT_FALSE(start().empty());
  EXPECT_EQ(invoke("set_minimize_to_tray", "{on: false}"), "ok null");
  auto win = main_window();
  ASSERT_TRUE(win);
  // Focus and resize signals around the destruction, as a user closing a window makes them.
  run({"xdotool", "windowactivate", "--sync", std::to_string(*win)});
  invoke("window_control", "{action: 'toggle_maximize'}");
  run({"xdotool", "key", "alt+F4"});
  auto exit = program().wait_exit(20s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited()) << "signal " << exit->signal;
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(program().err().find("Sanitizer"), std::string::npos) << program().err();
  EXPECT_EQ(program().err().find("runtime error"), std::string::npos) << program().err();
}

// The engine releases its script context in this process once it has been idle a while (20 s
// here), and that teardown runs code of the engine's own types through the instrumented program: in
// the sanitizer build that must not stop the program.
TEST_F(Commands, AnswersAgainAfterTheScriptContextWasReleased) {
  ASSERT_FALSE(start().empty());
  EXPECT_EQ(invoke("desktop_state").substr(0, 3), "ok ");
  std::this_thread::sleep_for(30s);
  EXPECT_EQ(invoke("desktop_state").substr(0, 3), "ok ") << program().err();
  EXPECT_FALSE(program().wait_exit(0s)) << program().err();
  EXPECT_EQ(program().err().find("runtime error"), std::string::npos) << program().err();
}

}  // namespace
}  // namespace zelvane::e2e
