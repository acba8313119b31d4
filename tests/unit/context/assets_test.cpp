/*
 * Tests EmbeddedAssets, which holds Brotli-compressed files under absolute keys, and
 * serve_local_path, which maps a request path to one of those keys. The built-in table is compared
 * file by file with the splash directory on disk. TestTable builds small tables from bytes
 * compressed here with the Brotli encoder. The tests check that fetch decodes into a new buffer
 * each time, that any stream which does not decode exactly counts as missing while listing still
 * hands out the stored bytes, and how paths are decoded, trimmed and given fallbacks.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "context/embedded_assets.h"

namespace zelvane::context {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> compress(std::string_view s) {
  // The output capacity is the encoder's worst case plus a 16-byte margin; size goes in as the
  // capacity and comes out as the compressed length, which resize then keeps.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
      reinterpret_cast<const std::uint8_t*>(s.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Keeps the stored bytes alive for the entries that point at them.
struct TestTable {
  std::vector<std::string> keys;
  std::vector<std::vector<std::uint8_t>> streams;
  std::vector<AssetEntry> entries;

  // All keys and streams are copied before any entry is made, because entries point into these
  // elements and a push_back that reallocates would leave earlier pointers dangling.
  TestTable(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& items) {
    for (const auto& [key, stream] : items) {
      keys.push_back(key);
      streams.push_back(stream);
    }
    for (size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], streams[i]});
  }
};

// Expected keys are each regular file's path relative to splash, with "/" in front and "/" as
// separator, sorted. listing must give exactly those keys in that order, and each stream must
// decode, through fetch and through brotli_decode, to the file's bytes, with no CSP hashes.
TEST(EmbeddedAssets, BuiltInTableMatchesSplashDirectory) {
  const fs::path root = fs::path(ZELVANE_SOURCE_DIR) / "splash";
  std::vector<std::string> expected_keys;
  for (const auto& f : fs::recursive_directory_iterator(root)) {
    if (f.is_regular_file()) {
      expected_keys.push_back("/" + f.path().lexically_relative(root).generic_string());
    }
  }
  std::sort(expected_keys.begin(), expected_keys.end());
  ASSERT_TRUE(std::count(expected_keys.begin(), expected_keys.end(), "/index.html"));

  EmbeddedAssets assets;
  std::vector<std::string> keys;
  for (const auto& [key, stored] : assets.listing()) {
    keys.emplace_back(key);
    // substr(1) drops the key's leading "/" to form the path relative to splash.
    std::ifstream in(root / fs::path(std::string(key.substr(1))), std::ios::binary);
    std::vector<std::uint8_t> source{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(assets.fetch(key), source) << key;
    EXPECT_EQ(brotli_decode(stored), source) << key;
    EXPECT_TRUE(assets.csp_hashes(key).empty());
  }
  EXPECT_EQ(keys, expected_keys);
}

// Two fetches of one key return equal bytes in different buffers, so a caller may change its copy
// without touching the other.
TEST(EmbeddedAssets, FetchDecodesIntoSeparateBuffers) {
  EmbeddedAssets assets;
  assets.setup_notice();
  auto first = assets.fetch("/index.html");
  auto second = assets.fetch("/index.html");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->empty());
  EXPECT_EQ(*first, *second);
  EXPECT_NE(first->data(), second->data());
  // Exact keys only.
  for (auto key : {"index.html", "/index.html/", "/INDEX.HTML", "", "/"}) {
    EXPECT_EQ(assets.fetch(key), std::nullopt) << key;
  }
}

// The good stream is 5000 "z"s plus "tail". The truncated copy loses its last 2 bytes, and the
// trailing copy has a zero byte after a complete stream. Both count as missing, as do empty,
// non-Brotli and uncompressed bytes.
TEST(EmbeddedAssets, BrokenStreamsCountAsMissing) {
  const std::string text(5000, 'z');
  std::vector<std::uint8_t> good = compress(text + "tail");
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 2);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  TestTable table({{"/good", good},
                   {"/truncated", truncated},
                   {"/trailing", trailing},
                   {"/empty", {}},
                   {"/garbage", bytes_of("\xff\xff\xff\xff not brotli")},
                   {"/plain", bytes_of("<!doctype html>")}});
  EmbeddedAssets assets(table.entries);
  EXPECT_EQ(assets.fetch("/good"), bytes_of(text + "tail"));
  for (auto key : {"/truncated", "/trailing", "/empty", "/garbage", "/plain", "/missing"}) {
    EXPECT_EQ(assets.fetch(key), std::nullopt) << key;
  }
  // The listing hands out the stored bytes, broken or not, in stored order.
  auto listing = assets.listing();
  ASSERT_EQ(listing.size(), 6u);
  EXPECT_EQ(listing[1].first, "/truncated");
  // The same pointer shows that listing refers to the table's own buffer and does not copy it.
  EXPECT_EQ(listing[1].second.data(), table.streams[1].data());
  EXPECT_EQ(listing[1].second.size(), truncated.size());
}

// Rules shown by the cases: "" and "/" serve /index.html; query and fragment are dropped; one
// trailing slash is stripped, but "//" falls back; %2E, %2F and %20 are decoded before lookup;
// "/about" tries ".html" and "/docs" tries "/docs/index.html"; a missing leading "/" is added.
// Unknown paths, "/a%2" and a key whose stream does not decode ("/broken.html") all fall back to
// /index.html.
TEST(LocalOrigin, PathRules) {
  TestTable table({{"/index.html", compress("splash")},
                   {"/about.html", compress("about")},
                   {"/docs/index.html", compress("docs")},
                   {"/fonts/a.woff2", compress("font")},
                   {"/a b.txt", compress("spaced")},
                   {"/broken.html", {1, 2, 3}}});
  EmbeddedAssets assets(table.entries);
  struct Case {
    std::string path;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html?to=x#offline=1", "/index.html"},
      {"/#to=x", "/index.html"},
      {"/fonts/a.woff2", "/fonts/a.woff2"},
      {"/fonts/a.woff2/", "/fonts/a.woff2"},
      {"/fonts/a.woff2//", "/index.html"},
      {"/fonts/a%2Ewoff2", "/fonts/a.woff2"},
      {"/fonts%2Fa.woff2", "/fonts/a.woff2"},
      {"/a%20b.txt", "/a b.txt"},
      {"/a%2", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/about?x=1", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/broken", "/index.html"},
      {"/missing/page", "/index.html"},
      {"/../index.html", "/index.html"},
      {"fonts/a.woff2", "/fonts/a.woff2"},
  };
  for (const auto& c : cases) {
    auto served = serve_local_path(assets, c.path);
    ASSERT_TRUE(served.has_value()) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->bytes, assets.fetch(c.key)) << c.path;
  }
  // A valid escape (%41 → "A") is decoded, an invalid one ("%zz") stays as written, and the query
  // is dropped.
  EXPECT_EQ(local_asset_key("/x%41%zz?q"), "/xA%zz");

  // Without /index.html there is nothing to fall back on, so "/" serves nothing.
  TestTable no_index({{"/other", compress("x")}});
  EXPECT_EQ(serve_local_path(EmbeddedAssets(no_index.entries), "/"), std::nullopt);
}

}  // namespace
}  // namespace zelvane::context
