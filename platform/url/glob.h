// Shell-style wildcard match for window and web-view labels.
#pragma once

#include <string_view>

namespace zelvane::url {

// "*" any run, "?" one byte, "[a-z]" sets with ranges, "[!x]" or "[^x]" negated sets,
// "\" escapes the next byte. A '[' with no closing ']' matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace zelvane::url
