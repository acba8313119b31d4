// Preloaded into the program by a tray test: makes the indicator library lose the first proxy it
// asks for to the tray watcher, as it does when the watcher's name is answered before the library
// has its bus connection (g_dbus_proxy_new then returns at once and never calls back).
#include <dlfcn.h>
#include <gio/gio.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {
std::atomic<bool> dropped{false};
}

extern "C" __attribute__((visibility("default"))) void g_dbus_proxy_new(
    GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info, const gchar* name,
    const gchar* object_path, const gchar* interface_name, GCancellable* cancellable,
    GAsyncReadyCallback callback, gpointer user_data) {
  if (interface_name && std::strcmp(interface_name, "org.kde.StatusNotifierWatcher") == 0 &&
      !dropped.exchange(true)) {
    std::fputs("lost-watcher-proxy: dropped the first watcher proxy\n", stderr);
    return;
  }
  using Fn = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*,
                      const gchar*, const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "g_dbus_proxy_new"));
  next(connection, flags, info, name, object_path, interface_name, cancellable, callback,
       user_data);
}
