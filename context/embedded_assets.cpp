/*
 * Serves the table of brotli-compressed assets built into the program. EmbeddedAssets finds a key
 * by linear scan and decodes its stream on each fetch. listing hands out the stored bytes
 * undecoded, and csp_hashes adds one page's hashes after the every-page hashes. For the local
 * origin, local_asset_key normalises a request path, and serve_local_path tries that key and its
 * fallbacks through any AssetProvider, keeping the first that fetches and decodes.
 */
#include "context/embedded_assets.h"

#include <brotli/decode.h>

#include <memory>

namespace zelvane::context {

// Both constructors only store a span, so the table's storage must outlive this object.
EmbeddedAssets::EmbeddedAssets() : EmbeddedAssets(built_in_asset_table()) {}

EmbeddedAssets::EmbeddedAssets(std::span<const AssetEntry> entries) : entries_(entries) {}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::fetch(std::string_view key) const {
  // The first entry with an equal key wins, so a later duplicate is never reached. If that entry's
  // stream fails to decode, the result is nothing; no other entry is tried.
  for (const auto& entry : entries_) {
    if (entry.key == key) return brotli_decode(entry.stored);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> EmbeddedAssets::listing()
    const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.emplace_back(entry.key, entry.stored);
  return out;
}

std::vector<std::string> EmbeddedAssets::csp_hashes(std::string_view key) const {
  // Starting from a copy of the every-page hashes keeps them first. A key absent from page_hashes_
  // gets just that copy.
  std::vector<std::string> out = global_hashes_;
  if (auto page = page_hashes_.find(key); page != page_hashes_.end()) {
    out.insert(out.end(), page->second.begin(), page->second.end());
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored) {
  // Owning the decoder this way destroys it on every return path.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stored.size());
  const std::uint8_t* next_in = stored.data();
  size_t available_in = stored.size();
  while (true) {
    // Zero output space with no buffer makes the decoder keep its output internally.
    // BrotliDecoderTakeOutput below then drains it.
    size_t available_out = 0;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, nullptr, nullptr);
    // Take what the decoder has produced so far.
    while (BrotliDecoderHasMoreOutput(state.get())) {
      size_t produced = 0;
      const std::uint8_t* chunk = BrotliDecoderTakeOutput(state.get(), &produced);
      out.insert(out.end(), chunk, chunk + produced);
    }
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // A finished stream with input left over means trailing bytes, and the stream is refused.
      if (available_in != 0) return std::nullopt;
      return out;
    }
    // The decoder paused with output pending, and the loop above drained it, so calling again
    // resumes decoding.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // An error, or more input wanted when there is none: the stream ends early.
    return std::nullopt;
  }
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the percent. For "%4" at the end, i + 2 equals the size, so the
    // "%" is copied as is. For "%41", the two digits are decoded into one byte and i skips them.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string local_asset_key(std::string_view request_path) {
  // The path is cut at the first "?" or "#". With neither, npos keeps the whole path. For example,
  // "/docs/?a=1" becomes "/docs/" and then "/docs".
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  // Only one trailing slash is dropped. So "/" becomes empty, then "index.html", then
  // "/index.html" below.
  if (decoded.empty()) decoded = "index.html";
  if (!decoded.starts_with('/')) decoded.insert(decoded.begin(), '/');
  return decoded;
}

std::optional<LocalAsset> serve_local_path(const AssetProvider& assets,
                                           std::string_view request_path) {
  std::string key = local_asset_key(request_path);
  // For "/about", the candidates are "/about", "/about.html", "/about/index.html" and finally
  // "/index.html". Each candidate is a copy, so it can be moved into the result.
  for (std::string candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = assets.fetch(candidate))
      return LocalAsset{std::move(candidate), std::move(*bytes)};
  }
  return std::nullopt;
}

}  // namespace zelvane::context
