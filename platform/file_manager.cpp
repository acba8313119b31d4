/*
 * Reveals a path in the desktop's file manager over the session bus. It first asks the
 * FileManager1 service to ShowItems the file's URI. Only when that name has no owner and cannot be
 * started does it fall back to the desktop portal's OpenDirectory, which is given an O_PATH
 * descriptor. An error from a peer that did run is reported as it is. When neither peer answers,
 * the result is "no file manager is available".
 */
#include "platform/file_manager.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <cerrno>

#include <string>

#include "platform/glib_error.h"

namespace zelvane::platform {
namespace {

// Bounds each synchronous bus call in milliseconds; a timeout is not one of the errors
// nobody_answers accepts, so it ends the reveal without trying the portal.
constexpr int kCallTimeoutMs = 5000;

// The peer's name is absent and cannot be activated, or the bus failed to
// start the service that would own it: it never ran, so it refused nothing.
bool nobody_answers(const GError* error) {
  // Only D-Bus errors qualify; any other domain, such as the G_IO_ERROR that open_directory sets
  // when open fails, counts as a refusal and is reported.
  if (error == nullptr || error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

// Null with `error` set when the call failed.
GVariant* show_items(GDBusConnection* bus, const std::string& uri, GError** error) {
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  // A one-element array holding the file URI; the second message argument, the startup id, is
  // passed empty.
  g_variant_builder_add(&uris, "s", uri.c_str());
  return g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error);
}

GVariant* open_directory(GDBusConnection* bus, const std::filesystem::path& path, GError** error) {
  // The portal learns which file by the descriptor, not by a name it would have to trust.
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "%s", g_strerror(errno));
    return nullptr;
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  // The handle 0 in the message indexes the first descriptor of fds; the empty string is the
  // parent window identifier.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.OpenURI", "OpenDirectory",
      g_variant_new("(sha{sv})", "", 0, &options), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
      fds, nullptr, nullptr, error);
  // Our reference to the list is dropped whatever the outcome of the call.
  g_object_unref(fds);
  return reply;
}

}  // namespace

Status reveal_in_file_manager(const std::filesystem::path& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return Status::failure(take_error(error, "no session bus could be reached"));
  // Fails for a relative path, since only an absolute path can be written as a file URI.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    g_object_unref(bus);
    return Status::failure(take_error(error, "the path cannot be written as a file URI"));
  }
  GVariant* reply = show_items(bus, uri, &error);
  g_free(uri);
  // Names the peer whose error is reported, so it changes when the portal is tried.
  const char* failed = "the file manager did not show the file";
  // The fallback runs only when FileManager1 never ran; an error from a running file manager goes
  // straight to the failure below.
  if (reply == nullptr && nobody_answers(error)) {
    g_clear_error(&error);
    reply = open_directory(bus, path, &error);
    failed = "the desktop portal did not open the folder";
    if (reply == nullptr && nobody_answers(error)) {
      g_clear_error(&error);
      g_object_unref(bus);
      return Status::failure("no file manager is available");
    }
  }
  g_object_unref(bus);
  if (reply == nullptr) return Status::failure(take_error(error, failed));
  // Only success matters; the reply's contents are not read.
  g_variant_unref(reply);
  return Status();
}

}  // namespace zelvane::platform
