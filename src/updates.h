// The update cycle: checks for a newer release, keeps a verified download
// pending, and installs it when the user asks.
#pragma once

#include "platform/app.h"
#include "platform/result.h"
#include "src/states.h"

namespace zelvane {

// Whether a downloaded, verified update waits to be installed.
bool has_pending_update(const Updates& updates);

// Installs the pending update and restarts into it; returns only on failure:
// "no_update" when nothing is pending, else the installer's error text.
platform::Status restart_to_update(platform::App& app);

}  // namespace zelvane
