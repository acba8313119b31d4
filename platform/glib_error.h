// GLib's errors as our texts.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace zelvane::platform {

// The error's text, else what failed: a library that fails without one must
// still leave the user a reason. Frees the error and clears the pointer.
inline std::string take_error(GError*& error, std::string_view otherwise) {
  std::string text = error && error->message && *error->message ? std::string(error->message)
                                                                : std::string(otherwise);
  g_clear_error(&error);
  return text;
}

}  // namespace zelvane::platform
