// The end of the program for what it cannot go on without.
#pragma once

#include <string_view>

namespace zelvane::platform {

// Writes the message and a line break to standard error and ends the process (status 1).
[[noreturn]] void fatal(std::string_view message);

}  // namespace zelvane::platform
