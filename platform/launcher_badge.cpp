/*
 * Builds the launcher-entry URI from a desktop file name and broadcasts the badge as an Update
 * signal on the session bus. Each call gets a bus connection and drops its reference afterwards.
 */
#include "platform/launcher_badge.h"

#include <gio/gio.h>

#include "platform/app.h"
#include "platform/glib_error.h"

namespace zelvane::platform {

std::string launcher_entry_uri(std::string_view desktop_file) {
  return "application://" + std::string(desktop_file);
}

Status set_launcher_badge(Window& window, std::optional<int64_t> count) {
  const std::string uri = launcher_entry_uri(window.app().config().package_name + ".desktop");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    return Status::failure("no session bus for the launcher badge: " +
                           take_error(error, "the bus could not be reached"));
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // With no count, the number sent is 0 and count-visible is false, which clears the badge rather
  // than showing zero.
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  // The object path ends in the decimal GLib string hash of the URI, so each desktop file name
  // maps to one fixed path.
  const std::string path =
      "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(uri.c_str()));
  const gboolean sent = g_dbus_connection_emit_signal(
      bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
      g_variant_new("(sa{sv})", uri.c_str(), &props), &error);
  g_object_unref(bus);
  if (!sent) {
    return Status::failure("cannot send the launcher badge: " +
                           take_error(error, "the signal was not sent"));
  }
  return Status();
}

}  // namespace zelvane::platform
