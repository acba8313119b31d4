// The platform window's teardown, in this process against the group's display: when GTK destroys
// window and web view, nothing of ours stays connected to them, the style provider the window
// owns is released, and the window object outlives the destroy signal.
#include <cstdlib>
#include <memory>

#include "platform/app.h"
#include "platform/internal.h"
#include "tests/e2e/harness/harness.h"

namespace zelvane::e2e {
namespace {

// Runs the default main context until done() or the timeout.
bool spin_until(const std::function<bool()>& done, Millis timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WindowTeardown, DestroyDisconnectsReleasesAndOutlivesTheSignal) {
  // The program's environment, for this process: the group's display, HOME and bus.
  for (const auto& [key, value] : session().env()) setenv(key.c_str(), value.c_str(), 1);

  struct Seen {
    GtkWindow* toplevel = nullptr;
    WebKitWebView* view = nullptr;
    platform::Window* window = nullptr;
    bool destroyed = false;
    guint toplevel_handlers = 0, view_handlers = 0;
  };
  static Seen seen;
  platform::AppBuilder builder;
  builder.add_window_event_listener([](platform::Window& w, const platform::WindowEvent& event) {
    if (event.kind != platform::WindowEvent::Kind::destroyed) return;
    // Inside GTK's destroy signal: what of ours is still connected?
    seen.destroyed = true;
    seen.toplevel_handlers =
        g_signal_handler_find(seen.toplevel, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &w);
    seen.view_handlers =
        g_signal_handler_find(seen.view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &w);
  });
  char name[] = "e2e_window_teardown";
  char* argv[] = {name, nullptr};
  auto app = builder.build(platform::ShellConfig{.identifier = "com.example.teardown"}, 1, argv);
  ASSERT_TRUE(app) << app.error();

  // Two windows, so that the first one's end does not end the application.
  platform::WebviewWindowOptions keep_open{.label = "other", .url = "about:blank"};
  ASSERT_TRUE((*app)->build_window(keep_open));
  platform::WebviewWindowOptions options{
      .label = "main", .url = "about:blank", .title = "Teardown"};
  options.background = platform::Rgba{10, 20, 30, 255};
  auto built = (*app)->build_window(std::move(options));
  ASSERT_TRUE(built) << built.error();
  std::weak_ptr<platform::Window> weak = *built;
  platform::Window::Impl& impl = (*built)->impl();
  seen.toplevel = impl.window;
  seen.view = impl.webview;
  seen.window = built->get();
  ASSERT_NE(impl.css, nullptr);
  bool css_released = false;
  g_object_weak_ref(
      G_OBJECT(impl.css), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; },
      &css_released);
  // Keeps the toplevel's memory valid for the listener's look-ups.
  g_object_ref(seen.toplevel);
  g_object_ref(seen.view);
  built->reset();

  ASSERT_TRUE((*app)->window("main")->close());
  EXPECT_TRUE(spin_until([&] { return seen.destroyed; }, 10s));
  EXPECT_EQ(seen.toplevel_handlers, 0u);
  EXPECT_EQ(seen.view_handlers, 0u);
  EXPECT_EQ((*app)->window("main"), nullptr);
  // The window object and its style provider are released once the loop runs again.
  EXPECT_TRUE(spin_until([&] { return weak.expired(); }, 5s));
  EXPECT_TRUE(spin_until([&] { return css_released; }, 5s));
  g_object_unref(seen.view);
  g_object_unref(seen.toplevel);
}

}  // namespace
}  // namespace zelvane::e2e
