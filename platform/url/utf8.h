// Well-formed UTF-8, as the URL parser and file names need it.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelvane::url {

// Length (1 to 4) of the well-formed UTF-8 sequence at the start of `text`;
// 0 when it starts with none (an empty text included). Overlong forms,
// surrogates and values above U+10FFFF are not well-formed.
std::size_t utf8_sequence_length(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace zelvane::url
