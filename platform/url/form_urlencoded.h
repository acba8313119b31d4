// application/x-www-form-urlencoded serializing and parsing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::url {

// The byte serializer: 0x20 becomes '+', bytes *-._ 0-9 A-Z a-z stay, others become %XX.
std::string form_urlencode_bytes(std::string_view bytes);
// name=value pairs joined by '&', each side through the byte serializer.
std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& list);
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view input);

}  // namespace zelvane::url
