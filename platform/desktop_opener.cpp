#include "platform/desktop_opener.h"

#include <glib.h>
#include <unistd.h>

#include "platform/glib_error.h"

namespace zelvane::platform {
namespace {

// Runs in the handler's process before exec: it must not share our session,
// so it outlives us and no terminal signal of ours reaches it.
void new_session(gpointer) { setsid(); }

}  // namespace

Status open_with_desktop_handler(const std::string& url) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD the handler runs under an intermediate
  // process that exits at once, so nothing is left for us to wait for.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, new_session, nullptr, nullptr, &error)) {
    return Status::failure(take_error(error, "cannot start xdg-open"));
  }
  return Status();
}

}  // namespace zelvane::platform
