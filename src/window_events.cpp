/*
 * Sends native events into the page of window "main" and reacts to that window's focus, resize and
 * close requests. emit_page_event is the one path to the page: it checks the window, its URL and
 * the origin derived from that URL before running the event script. on_window_event turns focus
 * and maximize changes into "window" events through it.
 */
#include "src/window_events.h"

#include <string>

#include "src/settings.h"
#include "src/startup.h"

namespace zelvane {
namespace {

// A failed query becomes nullopt rather than a guessed value.
WindowStatus fresh_status(platform::Window& window) {
  platform::Result<bool> maximized = window.is_maximized();
  platform::Result<bool> focused = window.is_focused();
  return window_status_from(maximized ? std::optional<bool>(*maximized) : std::nullopt,
                            focused ? std::optional<bool>(*focused) : std::nullopt);
}

void send_status(platform::Window& window) {
  emit_page_event(window.app(), "window", window_status_event_data(fresh_status(window)));
}

}  // namespace

void emit_page_event(platform::App& app, std::string_view kind, const EventData& data) {
  std::shared_ptr<platform::Window> window = app.window(std::string(kMainWindow));
  if (!window) return;
  platform::Result<std::string> url = window->url();
  if (!url) return;
  const std::optional<std::string> origin = page_event_origin(*url);
  if (!origin) return;
  // The shown document may still be the one before that URL: it must be of
  // the same origin itself.
  window->evaluate_script_in_origin(page_event_script(kind, data), *origin);
}

void on_window_event(platform::Window& window, const platform::WindowEvent& event) {
  if (window.label() != kMainWindow) return;
  using Kind = platform::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::focus_changed:
      send_status(window);
      break;
    case Kind::resized: {
      platform::Result<bool> maximized = window.is_maximized();
      // A failed maximize query counts as not maximized; only a change that maximized_changed
      // reports sends a status.
      if (maximized_changed(maximized.value_or(false))) send_status(window);
      break;
    }
    case Kind::close_requested: {
      // Without a SettingsStore the close goes ahead.
      const SettingsStore* store = window.app().try_state<SettingsStore>();
      if (store != nullptr && settings_snapshot(*store).minimize_to_tray) {
        event.prevent_close();
        window.hide();
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace zelvane
