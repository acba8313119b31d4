// Straight-alpha RGBA images, and PNG files for the desktop services that take
// icons by path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/result.h"

namespace zelvane::platform {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // rows from the top, 4 bytes per pixel, not premultiplied

  bool operator==(const Image&) const = default;
};

Result<Image> decode_png(std::span<const uint8_t> bytes);
Status write_png(const Image& image, const std::filesystem::path& path);

}  // namespace zelvane::platform
