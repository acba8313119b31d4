/*
 * Tests the helpers that report desktop state to the page. page_event_detail must produce exact
 * compact JSON. page_event_script is run in a bare JsContext whose CustomEvent and dispatchEvent
 * are stubs, so the engine itself checks that the payload arrives intact. page_event_origin
 * decides which pages may receive events, and maximized_changed filters repeats through the shared
 * last_maximized value.
 */
#include "src/page_events.h"

#include <gtest/gtest.h>

#include "tests/unit/shell/js_context.h"

namespace zelvane {
namespace {

using json = nlohmann::json;
using testing::JsContext;

TEST(PageEventDetail, CompactWithKeysSortedAtEveryLevel) {
  EXPECT_EQ(page_event_detail("window", window_status_event_data({true, false})),
            R"({"data":{"focused":false,"maximized":true},"kind":"window"})");
  EXPECT_EQ(page_event_detail("ptt", json{{"code", "KeyV"}, {"down", true}}),
            R"({"data":{"code":"KeyV","down":true},"kind":"ptt"})");
  EXPECT_EQ(page_event_detail("download", json{{"ok", false}, {"name", nullptr}}),
            R"({"data":{"name":null,"ok":false},"kind":"download"})");
  EXPECT_EQ(page_event_detail(
                "x", json{{"b", json{{"z", 1}, {"a", json::array({json{{"y", 2}, {"c", 3}}})}}},
                          {"a", "q\"\\\n\x01/\xC3\xA9"}}),
            R"({"data":{"a":"q\"\\\n\u0001/)"
            "\xC3\xA9"
            R"(","b":{"a":[{"c":3,"y":2}],"z":1}},"kind":"x"})");
}

// Unlike page_event_detail, the reply keeps declared field order, maximized before focused. With
// both inputs absent, window_status_from yields not maximized and focused.
TEST(WindowStatusReply, DeclaredOrder) {
  EXPECT_EQ(window_status_reply_json({true, false}), R"({"maximized":true,"focused":false})");
  EXPECT_EQ(window_status_from(std::nullopt, std::nullopt), (WindowStatus{false, true}));
  EXPECT_EQ(window_status_from(true, false), (WindowStatus{true, false}));
}

// The stubs keep every dispatched event so later evals can inspect its type and detail. The stub
// dispatchEvent returns true, which is the value the generated script is expected to evaluate to.
TEST(PageEventScript, DeliversTheSameDataToThePage) {
  JsContext js;
  js.eval(R"JS(
    var window = globalThis;
    var events = [];
    window.CustomEvent = class { constructor(type, options) { this.type = type; this.detail = options.detail; } };
    window.dispatchEvent = (event) => { events.push(event); return true; };
  )JS");
  // Quotes, backslash, a newline, two raw three-byte sequences, a closing script tag, a comment
  // opener, a backtick, a template placeholder and a four-byte sequence.
  const std::string tricky =
      "quote \" backslash \\ line\nbreak \xE2\x80\xA8 \xE2\x80\xA9 </script><!-- '` ${x} "
      "\xF0\x9F\x90\xA2";
  const std::string script =
      page_event_script("update", json{{"message", tricky}, {"status", "error"}});
  // None of these may appear raw in the script text, yet the final check requires the page to get
  // tricky back byte for byte, so they must be escaped and not dropped.
  EXPECT_EQ(script.find("</"), std::string::npos);
  EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(script.find("\xE2\x80\xA9"), std::string::npos);
  EXPECT_EQ(js.eval(script), "true");
  // The event type stays the same whatever kind is passed; the kind travels only inside detail.
  EXPECT_EQ(js.eval("events.length + ' ' + events[0].type + ' ' + Object.keys(events[0].detail)"),
            "1 quarnel:desktop data,kind");
  EXPECT_EQ(js.eval("events[0].detail.kind + ' ' + events[0].detail.data.status"), "update error");
  EXPECT_EQ(js.eval("events[0].detail.data.message"), tricky);
}

// Only in-app URLs on the base host or its www form yield an origin, with path, query and fragment
// stripped. The root path, /download paths, the local scheme, other hosts, empty text and
// about:blank yield nothing.
TEST(PageEventDelivery, OnlyToInAppPagesOfTheirOwnOrigin) {
  constexpr std::string_view base = "https://h.example";
  EXPECT_EQ(page_event_origin("https://h.example/channels/@me", base), "https://h.example");
  EXPECT_EQ(page_event_origin("https://www.h.example/app?x#y", base), "https://www.h.example");
  EXPECT_FALSE(page_event_origin("https://h.example/", base));
  EXPECT_FALSE(page_event_origin("https://h.example/download/a", base));
  EXPECT_FALSE(page_event_origin("zelvane://localhost/index.html#to=x", base));
  EXPECT_FALSE(page_event_origin("https://other.example/app", base));
  EXPECT_FALSE(page_event_origin("", base));
  EXPECT_FALSE(page_event_origin("about:blank", base));
}

// last_maximized is process-wide state, so it is reset first to make the result independent of
// other tests. A call returns true only when the value differs from the stored one, and it stores
// the new value.
TEST(LastMaximized, ReportsOnlyChanges) {
  last_maximized = false;
  EXPECT_FALSE(maximized_changed(false));
  EXPECT_TRUE(maximized_changed(true));
  EXPECT_FALSE(maximized_changed(true));
  EXPECT_TRUE(maximized_changed(false));
  EXPECT_FALSE(last_maximized.load());
}

}  // namespace
}  // namespace zelvane
