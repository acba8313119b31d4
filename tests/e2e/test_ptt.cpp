// Push-to-talk through the real X server: the bound key, pressed with XTEST while another window
// has the focus, reaches the page as "ptt" events; rebinding, clearing, a key another client
// holds, presses while the splash page is shown, and releases while other modifiers, a pointer
// button or another keyboard layout are active.
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/harness/app_test.h"
#include "tests/e2e/harness/page_events.h"
#include "tests/e2e/harness/tray_menu.h"
// After gtest: Xlib's macros would clash with its names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace zelvane::e2e {
namespace {

// X keycodes (evdev positions + 8) of the keys pressed here.
constexpr unsigned kKeyV = 55;
constexpr unsigned kKeyB = 56;
constexpr unsigned kNumLock = 77;
constexpr unsigned kKeyZ = 52;
constexpr unsigned kKeyX = 53;
constexpr unsigned kShiftLeft = 50;
constexpr unsigned kControlLeft = 37;
constexpr unsigned kAltLeft = 64;
constexpr unsigned kMetaLeft = 133;
constexpr unsigned kAltRight = 108;  // AltGr under layouts that have one

std::string ptt(const std::string& code, bool down) {
  return R"({"data":{"code":")" + code + R"(","down":)" + (down ? "true" : "false") +
         R"(},"kind":"ptt"})";
}

void key(unsigned keycode, bool down) {
  Display* dpy = session().x().raw();
  XTestFakeKeyEvent(dpy, keycode, down ? True : False, CurrentTime);
  XSync(dpy, False);
}

// The modifier and lock state of the core keyboard.
unsigned modifier_state() {
  Display* dpy = session().x().raw();
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return mask;
}

void tap(unsigned keycode) {
  key(keycode, true);
  std::this_thread::sleep_for(50ms);
  key(keycode, false);
}

void button1(bool down) {
  Display* dpy = session().x().raw();
  XTestFakeButtonEvent(dpy, 1, down ? True : False, CurrentTime);
  XSync(dpy, False);
}

// The keyboard layout group locked now (0 is the first).
int locked_group() {
  XkbStateRec state{};
  XkbGetState(session().x().raw(), XkbUseCoreKbd, &state);
  return state.locked_group;
}

void lock_group(int group) {
  XkbLockGroup(session().x().raw(), XkbUseCoreKbd, unsigned(group));
  XSync(session().x().raw(), False);
}

class Ptt : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    launch();
    ASSERT_TRUE(wait_loaded()) << program().err();
    // Another window has the focus for every press.
    thief_ = session().spawn({ZELVANE_E2E_PAGE_HOST, server().url("/other"), "Focus thief"});
    auto thief = session().x().wait_mapped_window("Focus thief", 20s);
    ASSERT_TRUE(thief);
    run({"xdotool", "windowactivate", "--sync", std::to_string(*thief)});
  }
  void TearDown() override {
    if (thief_ && thief_->running()) thief_->terminate();
    AppTest::TearDown();
    wait_tray_gone();
  }

  bool wait_loaded() {
    if (!wait_page_load(30s)) return false;
    eval(record_events_snippet("ptt"));
    return true;
  }

  std::string bind(const std::string& code_js) {
    return invoke("set_push_to_talk", "{code: " + code_js + "}");
  }

  // The "ptt" events since the last call, once `expected` many have come and no more follow.
  json take_events(size_t expected) {
    wait_until([&] { return eval("return window.__events").size() >= expected; }, 10s, 50ms);
    std::this_thread::sleep_for(700ms);
    return eval("const e = window.__events; window.__events = []; return e");
  }

  std::unique_ptr<Program> thief_;
};

TEST_F(Ptt, BoundKeySendsOneDownAndOneUpWhileAnotherWindowHasTheFocus) {
  ASSERT_EQ(bind("'KeyV'"), "ok null");
  EXPECT_EQ(take_events(0), json::array());  // nothing was bound: no release

  tap(kKeyV);
  EXPECT_EQ(take_events(2), json({ptt("KeyV", true), ptt("KeyV", false)}));

  // Held past the auto-repeat delay: still one press and one release.
  key(kKeyV, true);
  std::this_thread::sleep_for(1500ms);
  key(kKeyV, false);
  EXPECT_EQ(take_events(2), json({ptt("KeyV", true), ptt("KeyV", false)}));

  // With Num Lock on the key still fires.
  tap(kNumLock);
  ASSERT_TRUE(wait_until([] { return (modifier_state() & Mod2Mask) != 0; }, 5s));
  tap(kKeyV);
  EXPECT_EQ(take_events(2), json({ptt("KeyV", true), ptt("KeyV", false)}));
  tap(kNumLock);
  EXPECT_TRUE(wait_until([] { return (modifier_state() & Mod2Mask) == 0; }, 5s));

  // Binding the same key again changes nothing.
  EXPECT_EQ(bind("'KeyV'"), "ok null");
  EXPECT_EQ(take_events(0), json::array());
}

TEST_F(Ptt, RebindingAndClearingReleaseTheOldKey) {
  ASSERT_EQ(bind("'KeyV'"), "ok null");
  EXPECT_EQ(bind("'KeyB'"), "ok null");
  EXPECT_EQ(take_events(1), json({ptt("KeyV", false)}));
  tap(kKeyV);  // no longer bound
  tap(kKeyB);
  EXPECT_EQ(take_events(2), json({ptt("KeyB", true), ptt("KeyB", false)}));

  EXPECT_EQ(bind("null"), "ok null");
  EXPECT_EQ(take_events(1), json({ptt("KeyB", false)}));
  EXPECT_EQ(bind("''"), "ok null");
  EXPECT_EQ(invoke("set_push_to_talk", "{}"), "ok null");
  tap(kKeyB);
  EXPECT_EQ(take_events(0), json::array());

  // A refused code after a bound one: released, and nothing stays bound.
  ASSERT_EQ(bind("'KeyV'"), "ok null");
  EXPECT_EQ(bind("'Mouse4'"), "error unsupported_key");
  EXPECT_EQ(take_events(1), json({ptt("KeyV", false)}));
  tap(kKeyV);
  EXPECT_EQ(take_events(0), json::array());
}

TEST_F(Ptt, KeyThatAnotherClientGrabbedIsRefused) {
  Display* dpy = session().x().raw();
  XGrabKey(dpy, kKeyV, 0, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  const std::string answer = bind("'KeyV'");
  XUngrabKey(dpy, kKeyV, 0, DefaultRootWindow(dpy));
  XSync(dpy, False);
  EXPECT_EQ(answer, "error the key is already taken by another program as a global shortcut");

  // Nothing stayed bound or grabbed: the key can be bound now, with no release for the failure.
  EXPECT_EQ(bind("'KeyV'"), "ok null");
  tap(kKeyV);
  EXPECT_EQ(take_events(2), json({ptt("KeyV", true), ptt("KeyV", false)}));
}

TEST_F(Ptt, PressesWhileTheSplashPageShowsSendNothingAndTheBindingStays) {
  auto& server = session().server();
  ASSERT_EQ(bind("'KeyV'"), "ok null");
  server.route("/", Response::close());  // the splash page's probe fails: it stays
  EXPECT_EQ(invoke("app_reload"), "ok null");
  ASSERT_TRUE(server.wait_for_request([](const Request& r) { return r.path == "/"; }, 20s));
  tap(kKeyV);
  tap(kKeyV);
  server.route("/", Response::html(read_file(ZELVANE_E2E_WEBAPP_DIR "/index.html")));
  ASSERT_TRUE(wait_loaded());  // the splash page's next try goes on to the start page
  EXPECT_EQ(take_events(0), json::array());

  EXPECT_EQ(bind("'KeyV'"), "ok null");  // still bound: no release, no new grab
  tap(kKeyV);
  EXPECT_EQ(take_events(2), json({ptt("KeyV", true), ptt("KeyV", false)}));
}

// X reports in a release the modifiers, buttons and layout group active just before it, a modifier
// key's own bit included; none of them may cost a press or a release, and none may leave the key
// recorded as held, so the plain tap after each case gives one press and one release.
TEST_F(Ptt, EveryPressAndReleaseArrivesWhateverElseIsHeld) {
  // A key held across the other's release: pressed after the bound key, let go after it.
  auto held_across_release = [](unsigned other) {
    key(kKeyZ, true);
    std::this_thread::sleep_for(50ms);
    key(other, true);
    std::this_thread::sleep_for(50ms);
    key(kKeyZ, false);
    std::this_thread::sleep_for(50ms);
    key(other, false);
  };
  auto three_taps = [](unsigned keycode) {
    return [keycode] {
      for (int i = 0; i < 3; ++i) tap(keycode);
    };
  };
  struct Case {
    const char* name;
    const char* layout;  // for setxkbmap
    const char* code;
    unsigned keycode;
    int taps;  // press and release pairs the act gives
    std::function<void()> act;
  } cases[] = {
      {"Shift held across the release", "us", "KeyZ", kKeyZ, 1,
       [&] { held_across_release(kShiftLeft); }},
      {"AltGr held across the release", "de", "KeyZ", kKeyZ, 1,
       [&] { held_across_release(kAltRight); }},
      {"mouse button 1 held", "us", "KeyZ", kKeyZ, 1,
       [] {
         button1(true);
         ASSERT_TRUE(wait_until([] { return (modifier_state() & Button1Mask) != 0; }, 5s));
         tap(kKeyZ);
         std::this_thread::sleep_for(50ms);
         button1(false);
       }},
      {"ShiftLeft as the key", "us", "ShiftLeft", kShiftLeft, 3, three_taps(kShiftLeft)},
      {"ControlLeft as the key", "us", "ControlLeft", kControlLeft, 3, three_taps(kControlLeft)},
      {"AltLeft as the key", "us", "AltLeft", kAltLeft, 3, three_taps(kAltLeft)},
      {"MetaLeft as the key", "us", "MetaLeft", kMetaLeft, 3, three_taps(kMetaLeft)},
      {"second layout group locked", "us,de", "KeyZ", kKeyZ, 1,
       [] {
         lock_group(1);
         ASSERT_TRUE(wait_until([] { return locked_group() == 1; }, 5s));
         tap(kKeyZ);
         std::this_thread::sleep_for(50ms);
         lock_group(0);
         ASSERT_TRUE(wait_until([] { return locked_group() == 0; }, 5s));
       }},
      // KeyX's press comes through KeyZ's grab, which outlasts KeyZ's unbinding; its release
      // comes after that grab, to the focused window.
      {"KeyX bound while KeyZ is held and pressed before KeyZ is let go", "us", "KeyX", kKeyX, 1,
       [&] {
         ASSERT_EQ(bind("'KeyZ'"), "ok null");
         key(kKeyZ, true);
         EXPECT_EQ(take_events(2), json({ptt("KeyX", false), ptt("KeyZ", true)}));
         ASSERT_EQ(bind("'KeyX'"), "ok null");
         EXPECT_EQ(take_events(1), json({ptt("KeyZ", false)}));
         key(kKeyX, true);
         std::this_thread::sleep_for(50ms);
         key(kKeyZ, false);
         std::this_thread::sleep_for(50ms);
         key(kKeyX, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run({"setxkbmap", "-display", session().display(), "-layout", c.layout});
    ASSERT_EQ(bind(std::string("'") + c.code + "'"), "ok null");
    c.act();
    json want = json::array();
    for (int i = 0; i < c.taps; ++i) {
      want.push_back(ptt(c.code, true));
      want.push_back(ptt(c.code, false));
    }
    EXPECT_EQ(take_events(want.size()), want);
    EXPECT_EQ(modifier_state() & ~unsigned(Mod2Mask), 0u);  // nothing left held

    tap(c.keycode);
    EXPECT_EQ(take_events(2), json({ptt(c.code, true), ptt(c.code, false)}));
    EXPECT_EQ(bind("null"), "ok null");
    EXPECT_EQ(take_events(1), json({ptt(c.code, false)}));
  }
  run({"setxkbmap", "-display", session().display(), "-layout", "us"});
}

}  // namespace
}  // namespace zelvane::e2e
