/*
 * Writes the message to standard error, flushes every stream and exits at once with status 1.
 */
#include "platform/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace zelvane::platform {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", int(message.size()), message.data());
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace zelvane::platform
