// Values fixed by the build (CMake cache variables). Each executable links
// exactly one variant of their definition, so the end-to-end build can point
// the same code at a local stand-in service.
#pragma once

#include <string_view>

namespace zelvane::build_settings {

// The service's web origin (QUARNEL_URL).
std::string_view quarnel_url();
// The updater's manifest URL.
std::string_view updater_endpoint();
// Base64 text of the minisign public-key file releases are signed with.
std::string_view updater_pubkey();
// "none", "deb", "rpm" or "appimage".
std::string_view package_type();

}  // namespace zelvane::build_settings
