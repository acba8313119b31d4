// JSON texts written by hand where a record's declared member order matters.
#pragma once

#include <string>
#include <string_view>

namespace zelvane {

// The shortest text that reads back to the same double, with ".0" on whole
// numbers; "null" when the value is not finite.
std::string json_number_text(double value);

// A JSON string literal; bytes that are not valid UTF-8 become U+FFFD.
std::string json_string_text(std::string_view text);

}  // namespace zelvane
