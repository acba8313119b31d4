// Files the program keeps for the user.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace zelvane::platform {

// Replaces `path` with `text` so that a reader, or the next start after a
// crash, finds the old file or the new one and never part of either: the text
// goes to `temp`, is flushed to the disk, and is renamed over `path`. On
// failure `path` is left as it was and a temp file that was made is removed.
Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                    std::string_view text);

}  // namespace zelvane::platform
