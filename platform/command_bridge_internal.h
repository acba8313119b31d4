// The toolkit side of the page-command bridge, for the window code.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "platform/command_bridge.h"
#include "platform/result.h"

namespace zelvane::platform {

// Adds the bridge to web_view, whose user-content manager must be its own:
// registers the message handler in the bridge's isolated world and adds the
// two top-frame document-start scripts. Call on the event-loop thread before
// the first load. Fails, changing nothing, when the manager already has one
// or its message handler cannot be registered.
Status install_command_bridge(WebKitWebView* web_view, std::string window_label,
                              CommandBridgeHooks hooks);

}  // namespace zelvane::platform
