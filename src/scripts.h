// The two document-start scripts of window "main": the frozen bridge object
// and the keyboard shortcuts.
#pragma once

#include <string>
#include <string_view>

#include "platform/command_bridge.h"

namespace zelvane {

// The page-side invoke function the shell's command bridge provides:
// window.__zelvaneInvoke(command, args) returns a promise of the reply.
inline constexpr std::string_view kInvokeFunction = platform::kInvokeGlobal;

// Assigns window.__QUARNEL_DESKTOP__ a frozen object: platform, version,
// bridge 3, share false, chrome null, appUrl (apostrophes as "%27").
std::string bridge_object_script(std::string_view platform, std::string_view version,
                                 std::string_view app_url);

// A capture-phase key-down listener for reload (F5, mod+R), zoom in, out and
// reset, and, only with `devtools`, mod+Shift+I. Meta counts as Control.
std::string keyboard_script(bool devtools);

}  // namespace zelvane
