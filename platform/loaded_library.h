// Calls into a library loaded at run time, so the program starts without it.
#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

#include "platform/result.h"

namespace zelvane::platform {

// Points `fn` at `name` in `handle` (null when missing); fails with
// "<library> lacks <name>" when it is missing.
template <class Fn>
Status resolve_symbol(void* handle, Fn& fn, const char* name, std::string_view library) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  if (!fn) return Status::failure(std::string(library) + " lacks " + name);
  return Status();
}

}  // namespace zelvane::platform
