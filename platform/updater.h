// The updater service: finds a newer release at the update host, downloads
// and verifies its package, installs it for the running package type, and
// starts the program again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace zelvane::platform {

class App;

inline constexpr std::string_view kNoReleaseText =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kNoUrlText =
    "the `url` field was not set on the updater response";
inline constexpr std::string_view kNoSignatureText =
    "the `signature` field was not set on the updater response";

// Outside input is refused beyond these.
inline constexpr std::size_t kMaxReleaseDescription = 1 << 20;
inline constexpr std::uint64_t kMaxPackage = std::uint64_t(1) << 30;
inline constexpr int kMaxReleaseDepth = 16;

struct ReleaseTarget {
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// What the update host serves at the endpoint.
struct ReleaseDescription {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, ReleaseTarget> platforms;
  ReleaseTarget fallback;  // the top-level "url" and "signature"
};

// Nothing when the body is not a valid description (its nesting is bounded
// before any value is built).
std::optional<ReleaseDescription> parse_release_description(std::string_view body);

// The targets looked up in "platforms", most specific first.
std::vector<std::string> update_targets(std::string_view package_type);

struct PackageSource {
  std::string url;
  std::string signature;
};
// The first target "platforms" has, else the top level.
Result<PackageSource> find_package_source(const ReleaseDescription& release,
                                          std::string_view package_type);

// "appimage", "deb", "rpm" or "none": the build's type, or an AppImage when a
// build without one runs from the image named by $APPIMAGE.
std::string running_package_type(std::string_view build_type, const char* appimage_env);

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;        // base64 of the minisign public-key file
  std::string package_type;  // the build's
  // Whether a release's version text is newer than the running version;
  // nothing when it is no version.
  std::function<std::optional<bool>(std::string_view)> is_newer;
};

// Leaves new elements uninitialised, so a package buffer is not written twice.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PackageBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// Chunk length, and the total when the server announced one.
using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

// A release newer than the running program.
class Update {
 public:
  const std::string& version() const { return release_.version; }
  const std::optional<std::string>& notes() const { return release_.notes; }

  // The package, in memory, once its signature has verified.
  Result<PackageBytes> download(const ChunkCallback& on_chunk,
                                const std::function<void()>& on_finish) const;
  // Installs verified package bytes for the running package type.
  Status install(std::span<const std::uint8_t> bytes) const;

 private:
  friend class Updater;
  ReleaseDescription release_;
  PackageSource source_;
  std::string pubkey_;
  std::string package_type_;  // running
};

class Updater {
 public:
  static Result<Updater> build(UpdaterConfig config);
  // A newer release, or nothing when the host has none (204, or a version
  // that is not newer).
  Result<std::optional<Update>> query() const;

 private:
  UpdaterConfig config_;
  std::string package_type_;  // running
};

// Leaves through the application's exit handling (window state is written),
// lets the services release what the new process needs, and starts the
// program again with the same arguments: the new image for an AppImage, the
// installed executable otherwise.
[[noreturn]] void restart_app(App& app, std::string_view build_package_type);

// The parts of installing that need no privilege prompt, exposed for tests.
// Writes the image beside `target` with its mode, flushes it and renames it
// over `target`; the old image stays whole when anything fails.
Status replace_appimage(const std::string& target, std::span<const std::uint8_t> bytes);

}  // namespace zelvane::platform
