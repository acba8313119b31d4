// Shows a file in the desktop's file manager, over the session bus.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace zelvane::platform {

// org.freedesktop.FileManager1.ShowItems with the file's URI; when no file
// manager owns that name (nor can be started for it), the desktop portal's
// OpenURI.OpenDirectory with the file opened as a descriptor. Blocks the
// calling thread for at most a few seconds.
Status reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace zelvane::platform
