// The updater service: finds a newer release at the update host, downloads
// and verifies its package, installs it for the running package type, and
// starts the program again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
// A host that trickles its bytes must not hold a check, and every later one, forever.
inline constexpr std::chrono::seconds kUpdateDeadline{3600};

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
// build without one runs from inside the image named by $APPIMAGE (the image's
// runtime mounts it at $APPDIR, and the running executable lies below that).
std::string running_package_type(std::string_view build_type, const char* appimage_env,
                                 const char* appdir_env, std::string_view executable);
// The same for this process, from its environment and /proc/self/exe.
std::string running_package_type(std::string_view build_type);

// Whether bytes are a package of that type ("appimage", "deb" or "rpm"): an
// ELF file with the AppImage type-2 magic, an ar archive whose first member is
// debian-binary, or an rpm lead. A signature says who made the bytes, not what
// they are.
Status check_package_type(std::string_view type, std::span<const std::uint8_t> bytes);

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;        // base64 of the minisign public-key file
  std::string package_type;  // the build's
  // Whether a release's version text is newer than the running version;
  // nothing when it is no version.
  std::function<std::optional<bool>(std::string_view)> is_newer;
  // The longest a fetch from the host may take in all; each read also has a timeout.
  std::chrono::seconds deadline = kUpdateDeadline;
};

// The package in memory, in one mapping that grows with what arrives: the
// kernel moves it rather than copying when it grows, so it is held once, and
// an announced length reserves nothing.
class PackageBytes {
 public:
  PackageBytes() = default;
  ~PackageBytes();
  PackageBytes(PackageBytes&& other) noexcept;
  PackageBytes& operator=(PackageBytes&& other) noexcept;
  PackageBytes(const PackageBytes&) = delete;
  PackageBytes& operator=(const PackageBytes&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::uint8_t* begin() { return data_; }
  std::uint8_t* end() { return data_ + size_; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Room for at least n bytes in all; fails when the memory cannot be had.
  // Moves the bytes.
  Status reserve(std::size_t n);
  // Counts n more bytes written after the end, within the capacity.
  void grow(std::size_t n) { size_ += n; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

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
  // Installs verified package bytes for the running package type, once they
  // are a package of that type.
  Status install(std::span<const std::uint8_t> bytes) const;

 private:
  friend class Updater;
  ReleaseDescription release_;
  PackageSource source_;
  std::string pubkey_;
  std::string package_type_;  // running
  std::chrono::seconds deadline_ = kUpdateDeadline;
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
