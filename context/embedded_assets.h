// The splash page and its fonts, compiled into the program as brotli streams,
// and the provider through which the shell's local origin serves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::context {

// One stored file: key "/path/under/splash", bytes one brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> stored;
};

// The table generated from splash/ when the program is built, in stored order.
std::span<const AssetEntry> built_in_asset_table();

// What the shell's local origin reads. Read-only; callable from any thread.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // Given by the shell when the application is set up.
  virtual void setup_notice() = 0;
  // The decoded content of the asset stored under exactly `key`; nothing when
  // the key is missing or its stream does not decode.
  virtual std::optional<std::vector<std::uint8_t>> fetch(std::string_view key) const = 0;
  // (key, stored bytes) pairs in stored order, undecoded.
  virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> listing()
      const = 0;
  // The content-security hashes of the page `key`: every-page hashes first.
  virtual std::vector<std::string> csp_hashes(std::string_view key) const = 0;
};

// The stored table with its two (empty) content-security hash tables.
class EmbeddedAssets final : public AssetProvider {
 public:
  // Over the table generated at build time.
  EmbeddedAssets();
  // Over any table of static entries (tests).
  explicit EmbeddedAssets(std::span<const AssetEntry> entries);

  void setup_notice() override {}
  // Decodes anew on every call into a fresh buffer owned by the caller.
  std::optional<std::vector<std::uint8_t>> fetch(std::string_view key) const override;
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> listing() const override;
  std::vector<std::string> csp_hashes(std::string_view key) const override;

 private:
  std::span<const AssetEntry> entries_;
  std::vector<std::string> global_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// Decodes one whole brotli stream; nothing when it is corrupt, ends early or
// is followed by extra bytes.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored);

// The asset key a request path on the local origin asks for first: query and
// fragment cut off, one trailing "/" dropped, percent escapes decoded, an
// empty path read as "index.html", a leading "/" ensured.
std::string local_asset_key(std::string_view request_path);

// A local page answer: the key served and its decoded bytes.
struct LocalAsset {
  std::string key;
  std::vector<std::uint8_t> bytes;
};

// Serves a request path on the local origin: the key of local_asset_key, then
// that key with ".html", then with "/index.html" appended, finally
// "/index.html". Nothing only when even that cannot be fetched.
std::optional<LocalAsset> serve_local_path(const AssetProvider& assets,
                                           std::string_view request_path);

}  // namespace zelvane::context
