#include "platform/global_shortcut.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/internal.h"
#include "platform/key_codes.h"

// Xlib's macro would hide the platform's result type.
#undef Status

#include "platform/loaded_library.h"

namespace zelvane::platform {

Shortcut make_shortcut(uint32_t modifiers, uint32_t key) {
  return Shortcut{modifiers, key, (modifiers << 16) ^ key};
}

namespace {

// The calls made into libX11, which is loaded at run time.
struct Xlib {
  decltype(&XOpenDisplay) open_display = nullptr;
  decltype(&XCloseDisplay) close_display = nullptr;
  decltype(&XDefaultRootWindow) default_root = nullptr;
  decltype(&XConnectionNumber) connection_number = nullptr;
  decltype(&XGrabKey) grab_key = nullptr;
  decltype(&XUngrabKey) ungrab_key = nullptr;
  decltype(&XSync) sync = nullptr;
  decltype(&XFlush) flush = nullptr;
  decltype(&XPending) pending = nullptr;
  decltype(&XNextEvent) next_event = nullptr;
  decltype(&XSetErrorHandler) set_error_handler = nullptr;
  decltype(&XkbSetDetectableAutoRepeat) detectable_auto_repeat = nullptr;
  Status loaded;  // the first reason the library cannot be used
};

const Xlib& xlib() {
  static const Xlib lib = [] {
    Xlib l;
    void* handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      l.loaded = Status::failure("global shortcuts need libX11.so.6, which cannot be loaded");
      return l;
    }
    auto sym = [&](auto& fn, const char* name) {
      Status found = resolve_symbol(handle, fn, name, "libX11");
      if (l.loaded) l.loaded = std::move(found);
    };
    sym(l.open_display, "XOpenDisplay");
    sym(l.close_display, "XCloseDisplay");
    sym(l.default_root, "XDefaultRootWindow");
    sym(l.connection_number, "XConnectionNumber");
    sym(l.grab_key, "XGrabKey");
    sym(l.ungrab_key, "XUngrabKey");
    sym(l.sync, "XSync");
    sym(l.flush, "XFlush");
    sym(l.pending, "XPending");
    sym(l.next_event, "XNextEvent");
    sym(l.set_error_handler, "XSetErrorHandler");
    sym(l.detectable_auto_repeat, "XkbSetDetectableAutoRepeat");
    return l;
  }();
  return lib;
}

// X reports a failed grab later, through the process-wide error handler; it is
// replaced only around a grab and passes other connections' errors on.
std::mutex g_error_mutex;
Display* g_error_display = nullptr;
int g_error_code = 0;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* dpy, XErrorEvent* event) {
  if (dpy == g_error_display) {
    if (g_error_code == 0) g_error_code = event->error_code;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(dpy, event) : 0;
}

// Caps Lock, Num Lock and both: a grab without them never fires while they are on.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

struct GlobalShortcuts::Impl {
  struct Entry {
    Shortcut shortcut;
    std::shared_ptr<ShortcutHandler> handler;
  };

  Status connected;  // why there is no connection, when there is none
  Display* dpy = nullptr;
  ::Window root = 0;
  int wake_fd = -1;
  std::thread listener;

  std::mutex x_mutex;  // one user of the connection at a time
  std::mutex table_mutex;
  std::map<uint32_t, Entry> table;  // by shortcut id
  std::set<unsigned> down;          // bound keycodes held now whose release will come here
  // The key whose press made X hand us the keyboard, until its release ends that grab.
  std::optional<unsigned> grabbing_key;

  // Grabs (or releases) every lock variant; the X error code of the first failure.
  int change_grab(const Shortcut& s, bool grab) {
    const Xlib& x = xlib();
    const int keycode = int(s.key + kX11KeycodeOffset);
    std::lock_guard lock(x_mutex);
    std::lock_guard error_lock(g_error_mutex);
    g_error_display = dpy;
    g_error_code = 0;
    g_previous_handler = x.set_error_handler(on_x_error);
    for (unsigned variant : kLockVariants) {
      if (grab) {
        x.grab_key(dpy, keycode, s.modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
      } else {
        x.ungrab_key(dpy, keycode, s.modifiers | variant, root);
      }
    }
    x.sync(dpy, False);
    x.set_error_handler(g_previous_handler);
    g_error_display = nullptr;
    return g_error_code;
  }

  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
  }

  void listen() {
    const Xlib& x = xlib();
    pollfd fds[2] = {{x.connection_number(dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      std::vector<XEvent> events;
      {
        std::lock_guard lock(x_mutex);
        while (x.pending(dpy) > 0) {
          XEvent event;
          x.next_event(dpy, &event);
          if (event.type == KeyPress || event.type == KeyRelease) events.push_back(event);
        }
      }
      for (const XEvent& event : events) dispatch(event.xkey, event.type == KeyPress);
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
      if (fds[1].revents & POLLIN) {
        uint64_t value = 0;
        [[maybe_unused]] ssize_t n = read(wake_fd, &value, sizeof value);
        if (value >= kStop) return;
      }
    }
  }

  std::shared_ptr<ShortcutHandler> handler_for(unsigned keycode) const {
    // The grab decides which presses come here; the state is not compared again,
    // because a release carries the modifiers held just before it (a modifier
    // key's own bit included), and also the pointer buttons and layout group.
    for (const auto& [id, entry] : table) {
      if (entry.shortcut.key + kX11KeycodeOffset == keycode) return entry.handler;
    }
    return nullptr;
  }

  void dispatch(const XKeyEvent& key, bool pressed) {
    std::shared_ptr<ShortcutHandler> handler;
    std::vector<std::shared_ptr<ShortcutHandler>> stranded;
    {
      std::lock_guard lock(table_mutex);
      handler = handler_for(key.keycode);
      if (pressed) {
        // With no grab active only a grabbed key's own press comes here, and X keeps the
        // keyboard ours until that key's release, even once its binding is gone. Other
        // presses in between come through that grab, and their releases only while it lasts.
        if (!grabbing_key) grabbing_key = key.keycode;
        if (handler && !down.insert(key.keycode).second) return;  // auto-repeat
      } else {
        down.erase(key.keycode);
        if (grabbing_key == key.keycode) {
          grabbing_key.reset();
          // The keys still held will be released to the focused window, never here.
          for (unsigned held : down) {
            if (auto other = handler_for(held)) stranded.push_back(std::move(other));
          }
          down.clear();
        }
      }
    }
    // Called without the table lock, so a handler may reach back into the program.
    if (handler) (*handler)(pressed ? ShortcutState::pressed : ShortcutState::released);
    for (const auto& other : stranded) (*other)(ShortcutState::released);
  }

  static constexpr uint64_t kStop = uint64_t(1) << 32;
};

GlobalShortcuts::GlobalShortcuts(const std::string& display_name)
    : impl_(std::make_unique<Impl>()) {
  if (display_name.empty()) {
    impl_->connected =
        Status::failure("global shortcuts need an X11 display, and this session has none");
    return;
  }
  const Xlib& x = xlib();
  if (!x.loaded) {
    impl_->connected = x.loaded;
    return;
  }
  // Every use of this connection holds x_mutex, so Xlib's own locking is not needed.
  impl_->dpy = x.open_display(display_name.c_str());
  if (!impl_->dpy) {
    impl_->connected =
        Status::failure("global shortcuts cannot open the X11 display `" + display_name + "`");
    return;
  }
  impl_->root = x.default_root(impl_->dpy);
  // A held key then repeats its press without the releases in between.
  Bool supported = False;
  x.detectable_auto_repeat(impl_->dpy, True, &supported);
  x.flush(impl_->dpy);
  impl_->wake_fd = eventfd(0, EFD_CLOEXEC);
  impl_->listener = std::thread([impl = impl_.get()] { impl->listen(); });
}

GlobalShortcuts::~GlobalShortcuts() {
  if (impl_->listener.joinable()) {
    const uint64_t stop = Impl::kStop;
    [[maybe_unused]] ssize_t n = write(impl_->wake_fd, &stop, sizeof stop);
    impl_->listener.join();
  }
  if (impl_->dpy) xlib().close_display(impl_->dpy);
  if (impl_->wake_fd >= 0) close(impl_->wake_fd);
}

bool GlobalShortcuts::available() const { return impl_->dpy != nullptr; }

Status GlobalShortcuts::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  if (!impl_->dpy) return impl_->connected;
  if (shortcut.key + kX11KeycodeOffset > 255) {
    return Status::failure("the key cannot be grabbed on X11");
  }
  {
    std::lock_guard lock(impl_->table_mutex);
    if (impl_->table.contains(shortcut.id)) {
      return Status::failure("the shortcut is already registered");
    }
  }
  const int error = impl_->change_grab(shortcut, true);
  if (error != 0) {
    impl_->change_grab(shortcut, false);
    impl_->wake();
    if (error == BadAccess) {
      return Status::failure("the key is already taken by another program as a global shortcut");
    }
    return Status::failure("the key cannot be grabbed (X error " + std::to_string(error) + ")");
  }
  {
    std::lock_guard lock(impl_->table_mutex);
    impl_->down.erase(shortcut.key + kX11KeycodeOffset);
    impl_->table[shortcut.id] =
        Impl::Entry{shortcut, std::make_shared<ShortcutHandler>(std::move(handler))};
  }
  impl_->wake();  // the sync may have queued events the listener has not seen
  return Status();
}

Status GlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
  if (!impl_->dpy) return impl_->connected;
  {
    std::lock_guard lock(impl_->table_mutex);
    if (!impl_->table.contains(shortcut.id)) {
      return Status::failure("the shortcut is not registered");
    }
  }
  impl_->change_grab(shortcut, false);
  {
    std::lock_guard lock(impl_->table_mutex);
    impl_->table.erase(shortcut.id);
    impl_->down.erase(shortcut.key + kX11KeycodeOffset);
  }
  impl_->wake();
  return Status();
}

GlobalShortcutPlugin::GlobalShortcutPlugin() = default;
GlobalShortcutPlugin::~GlobalShortcutPlugin() = default;

Status GlobalShortcutPlugin::initialize(App&) {
  // A Wayland session may still offer an X display (Xwayland), but grabs there
  // see only keys typed into X windows.
  GdkDisplay* display = gdk_display_get_default();
  std::string name;
  if (display && GDK_IS_X11_DISPLAY(display)) name = gdk_display_get_name(display);
  service_ = std::make_unique<GlobalShortcuts>(name);
  return Status();
}

Status GlobalShortcutPlugin::register_global_shortcut(const Shortcut& shortcut,
                                                      ShortcutHandler handler) {
  return query_on_main([&] { return service_->register_shortcut(shortcut, std::move(handler)); });
}

Status GlobalShortcutPlugin::unregister_global_shortcut(const Shortcut& shortcut) {
  return query_on_main([&] { return service_->unregister_shortcut(shortcut); });
}

}  // namespace zelvane::platform
