// Parser entry points shared by the URL and URL Pattern units.
#pragma once

#include <string_view>

#include "platform/url/url.h"

namespace zelvane::url::detail {

enum class State {
  kNone,
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kHostname,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// The basic URL parser. With a state override it edits *url_out in place and returns false on
// failure; without one it fills *url_out from scratch.
bool basic_parse(std::string_view input, const Url* base, Url* url_out, State state_override);

bool is_special_scheme(std::string_view scheme);

}  // namespace zelvane::url::detail
