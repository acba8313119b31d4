#include "tests/e2e/harness/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include "tests/e2e/harness/wait.h"

namespace zelvane::e2e {
namespace {

// Windows vanish between listing and querying; such errors are expected.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::optional<std::string> string_property(Display* dpy, Window w, Atom prop, Atom type) {
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 4096, False, type, &actual, &format, &n, &after, &data) !=
          Success ||
      !data) {
    return std::nullopt;
  }
  std::string s(reinterpret_cast<char*>(data), n);
  XFree(data);
  if (actual == None) return std::nullopt;
  return s;
}

bool has_property(Display* dpy, Window w, Atom prop) {
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  const bool has = XGetWindowProperty(dpy, w, prop, 0, 0, False, AnyPropertyType, &actual, &format,
                                      &n, &after, &data) == Success &&
                   actual != None;
  if (data) XFree(data);
  return has;
}

std::vector<Window> children_of(Display* dpy, Window w) {
  std::vector<Window> out;
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy, w, &root_ret, &parent, &children, &n) && children) {
    out.assign(children, children + n);
  }
  if (children) XFree(children);
  return out;
}

}  // namespace

XDisplay::XDisplay(const std::string& display) {
  static bool init = [] {
    XInitThreads();
    XSetErrorHandler(ignore_errors);
    return true;
  }();
  (void)init;
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) throw std::runtime_error("cannot open X display " + display);
}

XDisplay::~XDisplay() { XCloseDisplay(dpy_); }

XWindow XDisplay::root() const { return DefaultRootWindow(dpy_); }

Rect XDisplay::screen() const {
  int s = DefaultScreen(dpy_);
  return Rect{0, 0, DisplayWidth(dpy_, s), DisplayHeight(dpy_, s)};
}

std::string XDisplay::title(XWindow w) {
  Atom net_name = XInternAtom(dpy_, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
  if (auto s = string_property(dpy_, w, net_name, utf8)) return *s;
  if (auto s = string_property(dpy_, w, XA_WM_NAME, AnyPropertyType)) return *s;
  return "";
}

std::vector<XWindow> XDisplay::find_windows(const std::string& title_wanted) {
  XSync(dpy_, False);
  std::vector<XWindow> found;
  // Top-level clients are children of the root, or of a window manager frame below it. A client
  // in a frame may carry no WM_STATE: the manager sets it only after reparenting at a map, and
  // may remove it before reparenting back at a withdrawal. So a window with the title counts
  // there too, and a window with either is a client, whose own children are not looked at.
  std::function<void(Window, int)> look = [&](Window w, int depth) {
    if (title(w) == title_wanted) {
      if (std::find(found.begin(), found.end(), w) == found.end()) found.push_back(w);
    } else if (depth < 2 && !has_wm_state(w)) {
      for (Window c : children_of(dpy_, w)) look(c, depth + 1);
    }
  };
  // A client the manager moves out of a frame to the root while we look is gone from the frame
  // once we list it, and was not at the root when that was listed: it is new there at the next
  // listing. So the root is listed again until it shows nothing new.
  std::set<Window> seen;
  for (int pass = 0; pass < 10; ++pass) {
    bool fresh = false;
    for (Window c : children_of(dpy_, root())) {
      if (seen.insert(c).second) {
        fresh = true;
        look(c, 0);
      }
    }
    if (!fresh) break;
  }
  return found;
}

std::optional<XWindow> XDisplay::find_window(const std::string& title_wanted) {
  auto all = find_windows(title_wanted);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<XWindow> XDisplay::wait_window(const std::string& title_wanted, Millis timeout) {
  std::optional<XWindow> w;
  wait_until([&] { return (w = find_window(title_wanted)).has_value(); }, timeout, 20ms);
  return w;
}

std::optional<XWindow> XDisplay::find_mapped_window(const std::string& title_wanted) {
  for (XWindow w : find_windows(title_wanted)) {
    if (is_mapped(w)) return w;
  }
  return std::nullopt;
}

std::optional<XWindow> XDisplay::wait_mapped_window(const std::string& title_wanted,
                                                    Millis timeout) {
  std::optional<XWindow> w;
  wait_until([&] { return (w = find_mapped_window(title_wanted)).has_value(); }, timeout, 20ms);
  return w;
}

std::optional<Rect> XDisplay::geometry(XWindow w) {
  Window root_ret, child;
  int x, y, rx, ry;
  unsigned int width, height, border, depth;
  if (!XGetGeometry(dpy_, w, &root_ret, &x, &y, &width, &height, &border, &depth)) {
    return std::nullopt;
  }
  if (!XTranslateCoordinates(dpy_, w, root_ret, 0, 0, &rx, &ry, &child)) return std::nullopt;
  return Rect{rx, ry, static_cast<int>(width), static_cast<int>(height)};
}

bool XDisplay::is_mapped(XWindow w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy_, w, &attrs)) return false;
  return attrs.map_state == IsViewable;
}

uint32_t XDisplay::pixel(int x, int y) {
  XImage* img = XGetImage(dpy_, root(), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) throw std::runtime_error("cannot read the screen");
  unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return static_cast<uint32_t>(p & 0xffffff);
}

std::optional<XWindow> XDisplay::parent(XWindow w) {
  Window root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy_, w, &root_ret, &parent, &children, &n)) return std::nullopt;
  if (children) XFree(children);
  return parent;
}

bool XDisplay::has_wm_state(XWindow w) {
  return has_property(dpy_, w, XInternAtom(dpy_, "WM_STATE", False));
}

bool XDisplay::popup_menu_shown() {
  const Atom type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False);
  const Atom menu = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  for (Window w : children_of(dpy_, root())) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy_, w, &attrs) || !attrs.override_redirect ||
        attrs.map_state != IsViewable) {
      continue;
    }
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool shown = false;
    if (XGetWindowProperty(dpy_, w, type, 0, 16, False, XA_ATOM, &actual, &format, &items, &after,
                           &data) == Success &&
        data != nullptr) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      shown = std::find(atoms, atoms + items, menu) != atoms + items;
    }
    if (data) XFree(data);
    if (shown) return true;
  }
  return false;
}

bool XDisplay::has_window_manager() {
  Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  bool ok = XGetWindowProperty(dpy_, root(), check, 0, 1, False, XA_WINDOW, &actual, &format, &n,
                               &after, &data) == Success &&
            actual == XA_WINDOW && n == 1;
  if (data) XFree(data);
  return ok;
}

bool XDisplay::window_manager_takes_windows(Millis timeout) {
  // Openbox announces itself a moment before it manages windows, and loses a map request made in
  // that moment: the window stays unmapped. So the map is asked for again until it is taken.
  Window probe = XCreateSimpleWindow(dpy_, root(), 0, 0, 1, 1, 0, 0, 0);
  int polls = 0;
  const bool taken = wait_until(
      [&] {
        if (polls++ % 20 == 0) XMapWindow(dpy_, probe);
        return has_wm_state(probe);
      },
      timeout, 10ms);
  XDestroyWindow(dpy_, probe);
  XSync(dpy_, False);
  return taken;
}

}  // namespace zelvane::e2e
