// Push-to-talk latency: a key press made with XTEST, through the global-shortcut
// service's grab and listener thread, to the "ptt" event's listener in a page;
// printed next to the raw page-event delivery (evaluate_javascript dispatching
// the same event) measured the same way. The page's listener answers through a
// script-message handler, whose arrival stops the clock. Needs a display (starts
// its own Xvfb when DISPLAY is unset).
#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/bridge_bench_support.h"
#include "platform/global_shortcut.h"
#include "platform/key_codes.h"
#include "src/page_events.h"
// Last: Xlib's macros (Status, Bool) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace zelvane::bridge_bench {
namespace {

using Clock = std::chrono::steady_clock;

const char* kPage = R"(<!doctype html><body><script>
addEventListener('quarnel:desktop', (e) => webkit.messageHandlers.seen.postMessage(e.detail.kind));
</script></body>)";

constexpr int kPresses = 200;

int g_seen = 0;
Clock::time_point g_seen_at;

void on_seen(WebKitUserContentManager*, JSCValue*, gpointer) {
  ++g_seen;
  g_seen_at = Clock::now();
}

struct Evaluation {
  WebKitWebView* view;
  std::string script;
};

// As the page-event channel does: the script is queued to the event loop.
void post_event(WebKitWebView* view, const std::string& script) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* e = static_cast<Evaluation*>(data);
        webkit_web_view_evaluate_javascript(e->view, e->script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      new Evaluation{view, script}, [](gpointer data) { delete static_cast<Evaluation*>(data); });
}

// Waits for the next sighting; its latency from `start` in milliseconds, or -1.
double wait_seen(int before, Clock::time_point start) {
  if (!spin_until([&] { return g_seen > before; }, std::chrono::seconds(5))) return -1;
  return std::chrono::duration<double, std::milli>(g_seen_at - start).count();
}

struct Stats {
  double median = 0, p99 = 0;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))]};
}

}  // namespace
}  // namespace zelvane::bridge_bench

int main(int argc, char** argv) {
  using namespace zelvane;
  using namespace zelvane::bridge_bench;
  if (!init_display(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  PageServer server;
  server.add("/", {kPage, {}, {}});
  View page;
  webkit_user_content_manager_register_script_message_handler(page.content(), "seen");
  g_signal_connect(page.content(), "script-message-received::seen", G_CALLBACK(on_seen), nullptr);
  if (!page.load(server.url("127.0.0.1", "/"))) {
    std::fprintf(stderr, "page did not load\n");
    return 1;
  }
  WebKitWebView* view = page.webview();

  const char* display = std::getenv("DISPLAY");
  Display* keys = XOpenDisplay(display);
  if (!keys) {
    std::fprintf(stderr, "cannot open the display for XTEST\n");
    return 1;
  }
  platform::GlobalShortcuts shortcuts(display ? display : "");
  const platform::Shortcut shortcut = platform::make_shortcut(0, KEY_V);
  platform::Status bound = shortcuts.register_shortcut(shortcut, [view](platform::ShortcutState s) {
    post_event(
        view, page_event_script("ptt", EventData{{"code", "KeyV"},
                                                 {"down", s == platform::ShortcutState::pressed}}));
  });
  if (!bound) {
    std::fprintf(stderr, "cannot bind the key: %s\n", bound.error().c_str());
    return 1;
  }
  const unsigned keycode = KEY_V + platform::kX11KeycodeOffset;

  auto run = [&](const char* name, const std::function<void()>& press,
                 const std::function<void()>& release) -> bool {
    std::vector<double> latencies;
    for (int i = 0; i < kPresses + 10; ++i) {  // the first ten warm up
      int before = g_seen;
      const auto start = Clock::now();
      press();
      const double ms = wait_seen(before, start);
      before = g_seen;
      release();
      if (ms < 0 || wait_seen(before, Clock::now()) < 0) {
        std::fprintf(stderr, "%s: an event did not arrive\n", name);
        return false;
      }
      if (i >= 10) latencies.push_back(ms);
    }
    const Stats s = stats(latencies);
    std::printf("%-34s median %7.3f ms   p99 %7.3f ms   (%d presses)\n", name, s.median, s.p99,
                kPresses);
    return true;
  };

  const std::string raw_script =
      page_event_script("ptt", EventData{{"code", "KeyV"}, {"down", true}});
  const bool raw_ok = run(
      "raw page-event delivery", [&] { post_event(view, raw_script); },
      [&] { post_event(view, raw_script); });
  const bool key_ok = run(
      "key press (XTEST) to \"ptt\" event",
      [&] {
        XTestFakeKeyEvent(keys, keycode, True, CurrentTime);
        XFlush(keys);
      },
      [&] {
        XTestFakeKeyEvent(keys, keycode, False, CurrentTime);
        XFlush(keys);
      });
  shortcuts.unregister_shortcut(shortcut);
  XCloseDisplay(keys);
  return raw_ok && key_ok ? 0 : 1;
}
