// JSON from outside the program (pages, files, servers) read without unbounded
// recursion: nlohmann's values are copied, compared and destroyed recursively,
// so a deeply nested text would overflow the stack long after it was parsed.
// The depth is checked on the parser's SAX events, before any value exists.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace zelvane::platform {

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t kMaxJsonDepth = 128;

// One JSON value: a scalar has depth 0, "[]" and "{}" depth 1, "[[1]]" depth 2.
// Fails with "JSON nested deeper than <max_depth> levels" or "invalid JSON".
// Of two equal keys in one object the last is kept, as nlohmann's own parser does.
Result<nlohmann::json> read_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace zelvane::platform
