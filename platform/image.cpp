/*
 * Converts between PNG data and the Image struct through gdk-pixbuf. Decoding feeds the bytes to a
 * PNG loader and copies its pixels into packed RGBA. Writing wraps the RGBA buffer in a pixbuf and
 * saves that as a PNG.
 */
#include "platform/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <string>

#include "platform/glib_error.h"

namespace zelvane::platform {

Result<Image> decode_png(std::span<const uint8_t> bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return Result<Image>::failure("png loader unavailable");
  GError* error = nullptr;
  // The && skips the loader's close when the write fails, so the failure branch closes the loader
  // itself, passing no error, before releasing it.
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return Result<Image>::failure(take_error(error, "invalid png"));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf) {
    g_object_unref(loader);
    return Result<Image>::failure("invalid png");
  }
  Image image;
  image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.resize(size_t{image.width} * image.height * 4);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      // Pixbuf rows may be padded, so each source pixel is found through the rowstride: in a 3×1
      // RGB image, x=2 is read at byte 6 and written at output byte 8.
      const guchar* p = pixels + size_t(y) * stride + size_t(x) * channels;
      uint8_t* out = &image.rgba[(size_t(y) * image.width + x) * 4];
      out[0] = p[0];
      out[1] = p[1];
      out[2] = p[2];
      out[3] = channels == 4 ? p[3] : 255;
    }
  }
  g_object_unref(loader);
  return image;
}

Status write_png(const Image& image, const std::filesystem::path& path) {
  // A size mismatch or a zero width is refused before the buffer is handed to gdk-pixbuf, whose
  // stride here is the width times 4.
  if (image.rgba.size() != size_t{image.width} * image.height * 4 || image.width == 0) {
    return Status::failure("invalid image");
  }
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                               int(image.height), int(image.width * 4), nullptr, nullptr);
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) return Status::failure(take_error(error, "cannot write png"));
  return Status();
}

}  // namespace zelvane::platform
