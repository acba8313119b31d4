// Key names as a page sees them in a key event's `code`, mapped to the key's
// physical position: the Linux input scancode, so a name means the same key on
// every keyboard layout.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/result.h"

namespace zelvane::platform {

// The scancode of a code name; an exact, case-sensitive match. Names of keys
// that X cannot report (scancodes past the X keycode range) are refused.
Result<uint32_t> parse_key_code(std::string_view code);

// X numbers keys from 8 upwards: keycode = scancode + 8.
inline constexpr uint32_t kX11KeycodeOffset = 8;

}  // namespace zelvane::platform
