// Downloads of window "main": where each file is saved, what the page hears
// when one has finished, and showing the last one in the file manager.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "src/page_events.h"

namespace zelvane {

inline constexpr std::string_view kFallbackDownloadName = "download";
inline constexpr int kFirstDownloadNumber = 2;
inline constexpr int kLastDownloadNumber = 999;
// The longest name chosen: with " (999)" and the suffix of the web view's
// partial file (".wkdownload") it still fits a file name of 255 bytes.
inline constexpr std::size_t kMaxDownloadNameBytes = 238;

// The last component of `path` as text when there is one (not empty, "." or
// "..") and it is valid UTF-8.
std::optional<std::string> file_name_text(const std::filesystem::path& path);

// A name split at its last dot: "archive.tar.gz" is "archive.tar" and ".gz";
// a name without a dot, or whose only dot leads, has no extension part.
struct NameParts {
  std::string stem;
  std::string extension_part;  // "." and the extension, or empty
};
NameParts split_file_name(std::string_view name);

// "stem (n)" followed by the extension part.
std::string numbered_name(const NameParts& parts, int number);

// The name of an offered destination: its file name, else "download";
// shortened to kMaxDownloadNameBytes (keeping a short extension).
std::string download_name(const std::filesystem::path& offered);

// The destination rule: the download folder (else the offered folder) joined
// with the name, numbered " (2)" to " (999)" while `exists` holds; the plain
// name when every number is taken. The result always lies in that folder.
std::filesystem::path choose_download_path(
    const std::filesystem::path& offered, const std::optional<std::filesystem::path>& download_dir,
    const std::function<bool(const std::filesystem::path&)>& exists);

// The data of a "download" page event: {"name": file name or null, "ok": ok}.
EventData download_event_data(const std::optional<std::filesystem::path>& path, bool ok);

// The download hook of window "main": chooses the destination of a requested
// download; on a finished one remembers a successful path in `Downloads` and
// tells the page. Never refuses a download.
bool on_download(platform::Window& window, platform::DownloadEvent& event);

// The page command's body: "no_download" before any successful download, the
// error text of a path that no longer resolves or of the file manager.
platform::Status reveal_download(platform::App& app);

}  // namespace zelvane
