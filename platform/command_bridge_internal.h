// The toolkit side of the page-command bridge, for the window code.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "platform/command_bridge.h"

namespace zelvane::platform {

// Adds the bridge to web_view, whose user-content manager must be its own:
// registers the message handler in the bridge's isolated world and adds the
// two top-frame document-start scripts. Call on the event-loop thread before
// the first load. False (nothing changed) when the manager already has one.
bool install_command_bridge(WebKitWebView* web_view, std::string window_label,
                            CommandBridgeHooks hooks);

}  // namespace zelvane::platform
