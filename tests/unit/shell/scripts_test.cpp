/*
 * Runs the generated page scripts in a bare JsContext with a minimal window. bridge_object_script
 * defines a frozen global that describes the desktop. keyboard_script installs one keydown
 * listener that maps shortcuts to calls of the function named by kInvokeFunction. KeyboardTest
 * records both the listener and those calls, then feeds synthetic events and reports what each one
 * caused.
 */
#include "src/scripts.h"

#include <gtest/gtest.h>

#include "tests/unit/shell/js_context.h"

namespace zelvane {
namespace {

using testing::JsContext;

// Only platform, version and start URL are passed in; bridge 3, share false and chrome null come
// from the script itself, in this member order. The object is frozen, so a strict-mode write
// throws TypeError and share keeps its value.
TEST(BridgeObject, FrozenMembersInOrder) {
  JsContext js;
  js.eval("var window = globalThis;");
  js.eval(bridge_object_script("linux", "1.2.3-beta.1+b5", "https://h.example/channels/@me"));
  EXPECT_EQ(js.eval("JSON.stringify(window.__QUARNEL_DESKTOP__)"),
            R"({"platform":"linux","version":"1.2.3-beta.1+b5","bridge":3,"share":false,)"
            R"("chrome":null,"appUrl":"https://h.example/channels/@me"})");
  EXPECT_EQ(js.eval("Object.isFrozen(window.__QUARNEL_DESKTOP__)"), "true");
  EXPECT_EQ(js.eval("'use strict'; try { window.__QUARNEL_DESKTOP__.share = true; 'changed' } "
                    "catch (e) { e instanceof TypeError }"),
            "true");
  EXPECT_EQ(js.eval("window.__QUARNEL_DESKTOP__.share"), "false");
  // The global itself is an ordinary property a page may replace.
  EXPECT_EQ(js.eval("window.__QUARNEL_DESKTOP__ = 5; window.__QUARNEL_DESKTOP__"), "5");
}

// An apostrophe in the start URL reaches the page as %27 in both the user-info and the path, and
// the script still evaluates.
TEST(BridgeObject, ApostrophesInTheStartUrl) {
  const std::string script = bridge_object_script("linux", "1.4.0", "https://o'k@h.example/a'b");
  JsContext js;
  js.eval("var window = globalThis;");
  js.eval(script);
  EXPECT_EQ(js.eval("window.__QUARNEL_DESKTOP__.appUrl"), "https://o%27k@h.example/a%27b");
}

// Presses keys at the script's listener and reports what it did.
class KeyboardTest : public ::testing::Test {
 protected:
  // Stubs addEventListener to record each registration. Unless with_invoke is false, it also
  // installs an invoke function that records its arguments and returns a rejected promise. Loading
  // must evaluate to undefined and register exactly one keydown listener in the capture phase,
  // which press relies on when it calls listeners[0].
  void load(bool devtools, bool with_invoke = true) {
    js_.eval(R"JS(
      var window = globalThis;
      var listeners = [];
      window.addEventListener = (type, fn, capture) => listeners.push({type, fn, capture});
      var calls = [];
    )JS");
    if (with_invoke) {
      js_.eval("window." + std::string(kInvokeFunction) +
               " = (command, args) => { calls.push([command, args]);"
               " return Promise.reject('refused'); };");
    }
    ASSERT_EQ(js_.eval(keyboard_script(devtools)), "undefined");
    ASSERT_EQ(js_.eval("JSON.stringify(listeners.map(l => [l.type, l.capture]))"),
              R"([["keydown",true]])");
  }

  // `init` is a JS object literal of event fields; returns the calls made and
  // whether the event was consumed.
  std::string press(const std::string& init) {
    // consumed is a bitmask: preventDefault sets 1 and stopImmediatePropagation sets 2. So 3 means
    // both were called, 0 neither, and anything else is reported as partly. splice(0) empties
    // calls, so each press reports only its own calls.
    return js_.eval(R"JS((() => {
      const e = Object.assign({key: '', code: '', ctrlKey: false, metaKey: false, altKey: false,
                               shiftKey: false, repeat: false, consumed: 0,
                               preventDefault() { this.consumed |= 1; },
                               stopImmediatePropagation() { this.consumed |= 2; }}, )JS" +
                    init + R"JS();
      listeners[0].fn(e);
      const out = JSON.stringify(calls.splice(0)) + (e.consumed === 3 ? ' consumed' :
                                                     e.consumed === 0 ? ' passed' : ' partly');
      return out;
    })())JS");
  }

  JsContext js_;
};

TEST_F(KeyboardTest, Rules) {
  load(false);
  const std::string reload = R"([["app_reload",{}]])";
  const std::string in = R"([["app_zoom",{"step":1}]])";
  const std::string out = R"([["app_zoom",{"step":-1}]])";
  const std::string reset = R"([["app_zoom",{"step":0}]])";
  const struct {
    const char* init;
    std::string expected;
  } cases[] = {
      {"{key: 'F5'}", reload + " consumed"},
      {"{key: 'F5', shiftKey: true}", reload + " consumed"},
      {"{key: 'F5', ctrlKey: true}", reload + " consumed"},
      {"{key: 'F5', altKey: true}", reload + " consumed"},
      {"{key: 'F5', repeat: true}", "[] consumed"},
      {"{key: 'r', ctrlKey: true}", reload + " consumed"},
      {"{key: 'R', ctrlKey: true, shiftKey: true}", reload + " consumed"},
      {"{key: 'r', metaKey: true}", reload + " consumed"},
      {"{key: 'r', ctrlKey: true, repeat: true}", "[] consumed"},
      {"{key: 'r', ctrlKey: true, altKey: true}", "[] passed"},
      {"{key: 'r'}", "[] passed"},
      {"{key: '=', ctrlKey: true}", in + " consumed"},
      {"{key: '+', ctrlKey: true, shiftKey: true}", in + " consumed"},
      {"{key: '=', ctrlKey: true, repeat: true}", in + " consumed"},
      {"{key: '=', metaKey: true}", in + " consumed"},
      {"{key: '=', ctrlKey: true, altKey: true}", "[] passed"},
      {"{key: 'x', code: 'NumpadAdd', ctrlKey: true}", in + " consumed"},
      {"{key: '-', ctrlKey: true}", out + " consumed"},
      {"{key: '_', ctrlKey: true, shiftKey: true}", out + " consumed"},
      {"{key: 'x', code: 'NumpadSubtract', metaKey: true}", out + " consumed"},
      {"{key: '-', ctrlKey: true, altKey: true}", "[] passed"},
      {"{key: '0', ctrlKey: true}", reset + " consumed"},
      {"{key: 'Insert', code: 'Numpad0', ctrlKey: true}", reset + " consumed"},
      {"{key: '0', metaKey: true}", reset + " consumed"},
      {"{key: '0', ctrlKey: true, shiftKey: true}", "[] passed"},
      {"{key: ')', code: 'Numpad0', ctrlKey: true, shiftKey: true}", "[] passed"},
      {"{key: '0', ctrlKey: true, altKey: true}", "[] passed"},
      {"{key: '0'}", "[] passed"},
      {"{key: 'I', ctrlKey: true, shiftKey: true}", "[] passed"},
      {"{key: 'a', ctrlKey: true}", "[] passed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(press(c.init), c.expected) << c.init;
  }
}

TEST_F(KeyboardTest, DevtoolsFlagEnablesTheInspectorKey) {
  load(true);
  const std::string open = R"([["open_devtools",{}]] consumed)";
  EXPECT_EQ(press("{key: 'I', ctrlKey: true, shiftKey: true}"), open);
  EXPECT_EQ(press("{key: 'i', metaKey: true, shiftKey: true, altKey: true}"), open);
  EXPECT_EQ(press("{key: 'I', ctrlKey: true}"), "[] passed");
  EXPECT_EQ(press("{key: 'I', shiftKey: true}"), "[] passed");
}

// The invoke function is absent here, yet the keys are still swallowed, so the page never sees
// them.
TEST_F(KeyboardTest, WithoutTheInvokeFunctionKeysAreStillConsumed) {
  load(false, false);
  EXPECT_EQ(press("{key: 'F5'}"), "[] consumed");
  EXPECT_EQ(press("{key: '=', ctrlKey: true}"), "[] consumed");
}

// The replacement throws synchronously; the listener must keep the error inside and still consume
// the key.
TEST_F(KeyboardTest, AThrowingInvokeIsSwallowed) {
  load(false);
  js_.eval("window." + std::string(kInvokeFunction) + " = () => { throw new Error('boom'); };");
  EXPECT_EQ(press("{key: 'F5'}"), "[] consumed");
}

}  // namespace
}  // namespace zelvane
