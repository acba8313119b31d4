#include "src/updates.h"

namespace zelvane {

bool has_pending_update(const Updates& updates) { return updates.has_pending(); }

// Nothing can be pending until the update cycle downloads a release.
platform::Status restart_to_update(platform::App&) {
  return platform::Status::failure("no_update");
}

}  // namespace zelvane
