// Loading the web-platform-tests URL data for the conformance suites.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zelvane::url::testing {

// The parsed file, or nullopt when the wpt folder is absent. Lone surrogate escapes in the data
// become U+FFFD, as a UTF-8 consumer sees them.
std::optional<nlohmann::json> load_wpt_json(const std::string& file_name);

}  // namespace zelvane::url::testing
