/*
 * Chooses where each download of window "main" is saved and reports its end to the page.
 * on_download handles both events. On a request it takes download_name of the offered destination
 * and places it in the platform download folder, or else the offered folder. It numbers the name
 * past paths that exist on disk or are held by downloads in progress, then records it with
 * Downloads::begin. On the finish it releases that path, keeps it as the last one when the
 * download succeeded, and emits a "download" page event. reveal_download later reads that last
 * path back.
 */
#include "src/downloads.h"

#include <set>
#include <system_error>

#include "platform/file_manager.h"
#include "platform/paths.h"
#include "platform/url/utf8.h"
#include "src/states.h"
#include "src/window_events.h"

namespace zelvane {
namespace fs = std::filesystem;
namespace {

// The longest prefix of `text` of at most `max` bytes that ends on a
// character boundary (`text` is valid UTF-8).
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  // Advances one UTF-8 sequence at a time and stops before the first sequence whose end would pass
  // `max`. For example, "aé" (1 + 2 bytes) with max 2 gives "a".
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + url::utf8_sequence_length(text.substr(end));
    if (next > max) break;
    end = next;
  }
  return text.substr(0, end);
}

bool exists_following_links(const fs::path& path) {
  // With the error_code overload, a failed check (for example, no permission on the folder) reads
  // as "does not exist" rather than throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::optional<std::string> file_name_text(const fs::path& path) {
  std::string name = path.filename().string();
  // Rejecting invalid UTF-8 here means every name returned can go into JSON and be cut with
  // utf8_prefix.
  if (name.empty() || name == "." || name == ".." || !url::is_valid_utf8(name)) return std::nullopt;
  return name;
}

NameParts split_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  NameParts parts;
  // A leading-only dot keeps the whole name as the stem: ".bashrc" has no extension part. "file."
  // splits into "file" and ".".
  if (dot == std::string_view::npos || dot == 0) {
    parts.stem = std::string(name);
  } else {
    parts.stem = std::string(name.substr(0, dot));
    parts.extension_part = std::string(name.substr(dot));
  }
  // Only an empty name leaves the stem empty, and it becomes "download".
  if (parts.stem.empty()) parts.stem = std::string(kFallbackDownloadName);
  return parts;
}

std::string numbered_name(const NameParts& parts, int number) {
  return parts.stem + " (" + std::to_string(number) + ")" + parts.extension_part;
}

std::string download_name(const fs::path& offered) {
  std::string name = file_name_text(offered).value_or(std::string(kFallbackDownloadName));
  if (name.size() <= kMaxDownloadNameBytes) return name;
  // A name the file system would refuse would fail the whole download.
  const NameParts parts = split_file_name(name);
  // With a short extension only the stem is cut: a 300-byte name ending ".pdf" keeps 234 bytes of
  // stem plus ".pdf", 238 in all. A longer extension is cut along with the rest of the name.
  if (parts.extension_part.size() <= 16) {
    return std::string(
               utf8_prefix(parts.stem, kMaxDownloadNameBytes - parts.extension_part.size())) +
           parts.extension_part;
  }
  return std::string(utf8_prefix(name, kMaxDownloadNameBytes));
}

fs::path choose_download_path(const fs::path& offered, const std::optional<fs::path>& download_dir,
                              const std::function<bool(const fs::path&)>& exists) {
  const std::string name = download_name(offered);
  // Without a download folder the file stays beside the offered path.
  const fs::path dir = download_dir ? *download_dir : offered.parent_path();
  fs::path candidate = dir / name;
  if (!exists(candidate)) return candidate;
  const NameParts parts = split_file_name(name);
  // For "report.pdf" this tries "report (2).pdf" through "report (999).pdf" in order and returns
  // the first free one.
  for (int n = kFirstDownloadNumber; n <= kLastDownloadNumber; ++n) {
    fs::path numbered = dir / numbered_name(parts, n);
    if (!exists(numbered)) return numbered;
  }
  return candidate;
}

EventData download_event_data(const std::optional<fs::path>& path, bool ok) {
  std::optional<std::string> name = path ? file_name_text(*path) : std::nullopt;
  return EventData{{"name", name ? EventData(*name) : EventData(nullptr)}, {"ok", ok}};
}

bool on_download(platform::Window& window, platform::DownloadEvent& event) {
  using Kind = platform::DownloadEvent::Kind;
  platform::App& app = window.app();
  auto& downloads = app.state<Downloads>();
  if (event.kind == Kind::requested) {
    // A missing offered destination becomes an empty path, so the name falls back to "download".
    platform::Result<fs::path> dir = platform::download_dir();
    // Both kinds of event come on the event-loop thread, so nothing takes a
    // name between this copy and begin().
    const std::set<fs::path> taken = downloads.in_progress();
    event.destination = choose_download_path(
        event.destination.value_or(fs::path()), dir ? std::optional<fs::path>(*dir) : std::nullopt,
        [&](const fs::path& path) { return taken.contains(path) || exists_following_links(path); });
    // Registering the path as in progress keeps a second download requested before this one ends
    // from picking the same name.
    downloads.begin(*event.destination);
    return true;
  }
  // A failed download also releases its name; only a successful one becomes the path
  // reveal_download shows.
  if (event.destination) downloads.end(*event.destination);
  if (event.destination && event.success) downloads.set_last(*event.destination);
  emit_page_event(app, "download", download_event_data(event.destination, event.success));
  return true;
}

platform::Status reveal_download(platform::App& app) {
  std::optional<fs::path> last = app.state<Downloads>().last();
  if (!last) return platform::Status::failure("no_download");
  std::error_code ec;
  // Resolving links first fails with the file system's message when the file was moved or deleted
  // since.
  fs::path canonical = fs::canonical(*last, ec);
  if (ec) return platform::Status::failure(ec.message());
  return platform::reveal_in_file_manager(canonical);
}

}  // namespace zelvane
