// Native events for the page ("quarnel:desktop"), and what window "main" does
// on focus, resize and close requests.
#pragma once

#include <string_view>

#include "platform/app.h"
#include "src/page_events.h"

namespace zelvane {

// Dispatches the event in the page of window "main" when it shows one of the
// service's own pages; otherwise the event is dropped, never queued. Callable
// from any thread; never waits for the page.
void emit_page_event(platform::App& app, std::string_view kind, const EventData& data);

// The application's window-event listener: focus and maximize changes of
// window "main" go to the page as "window" events; a close request hides the
// window while minimize-to-tray is on.
void on_window_event(platform::Window& window, const platform::WindowEvent& event);

}  // namespace zelvane
