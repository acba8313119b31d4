// Hands a URL to the desktop's default handler for its scheme.
#pragma once

#include <string>

#include "platform/result.h"

namespace zelvane::platform {

// Starts "xdg-open" with `url` as its only argument: no shell, detached in a
// session of its own, never waited for. Fails only when it cannot be started.
Status open_with_desktop_handler(const std::string& url);

}  // namespace zelvane::platform
