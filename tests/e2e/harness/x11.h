// X11 queries for window tests: top-level windows by title, geometry, map state, pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness/process.h"

// Xlib's own name, declared here to keep <X11/Xlib.h> and its macros out of the tests.
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier)

namespace zelvane::e2e {

using XWindow = unsigned long;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

class XDisplay {
 public:
  explicit XDisplay(const std::string& display);  // throws when it cannot connect
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  _XDisplay* raw() const { return dpy_; }
  XWindow root() const;
  Rect screen() const;

  // Client windows whose title (_NET_WM_NAME, else WM_NAME) is exactly title.
  std::vector<XWindow> find_windows(const std::string& title);
  std::optional<XWindow> find_window(const std::string& title);
  std::optional<XWindow> wait_window(const std::string& title, Millis timeout);
  // The first mapped window with that title, if any; and waiting for one.
  std::optional<XWindow> find_mapped_window(const std::string& title);
  std::optional<XWindow> wait_mapped_window(const std::string& title, Millis timeout);
  std::string title(XWindow w);
  // Position (root coordinates) and size of the window's own area, without frame.
  std::optional<Rect> geometry(XWindow w);
  // Mapped and viewable.
  bool is_mapped(XWindow w);
  // The window's parent (the root, or a window manager frame for a client).
  std::optional<XWindow> parent(XWindow w);
  // The window manager has marked the window as one of its clients.
  bool has_wm_state(XWindow w);
  // A menu the toolkit popped up is on screen (an override-redirect window of type popup menu).
  bool popup_menu_shown();
  // The colour on screen at root coordinates, 0xRRGGBB.
  uint32_t pixel(int x, int y);
  // A window manager has announced itself (_NET_SUPPORTING_WM_CHECK).
  bool has_window_manager();
  // The window manager takes a window mapped now: maps one of its own until it is given WM_STATE,
  // then destroys it.
  bool window_manager_takes_windows(Millis timeout);

 private:
  _XDisplay* dpy_;
};

}  // namespace zelvane::e2e
