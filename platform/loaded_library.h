// Calls into a library loaded at run time, so the program starts without it.
#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

namespace zelvane::platform {

// Points `fn` at `name` in `handle`; the first symbol that is missing is named
// in `error` ("<library> lacks <name>"), which stays as it was otherwise.
template <class Fn>
void resolve_symbol(void* handle, Fn& fn, const char* name, std::string_view library,
                    std::string& error) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  if (!fn && error.empty()) error = std::string(library) + " lacks " + name;
}

}  // namespace zelvane::platform
