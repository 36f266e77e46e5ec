#include "lib/image/encode.h"

#include <fmt/format.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wcast-qual"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace oxvane::image {
namespace {

// stb indexes with int; 16384 per side keeps every product of its far from
// overflowing.
constexpr int kMaxSide = 16384;

Status CheckShape(const RgbView& image) {
  if (image.width <= 0 || image.height <= 0 || image.width > kMaxSide || image.height > kMaxSide) {
    return Errorf("image size {}x{} is outside 1 to {} pixels per side", image.width, image.height,
                  kMaxSide);
  }
  const size_t want = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3;
  if (image.pixels.size() != want) {
    return Errorf("image of {}x{} needs {} bytes of RGB, got {}", image.width, image.height, want,
                  image.pixels.size());
  }
  return Status();
}

void Append(void* ctx, void* data, int n) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(n));
}

}  // namespace

Result<std::string> EncodePNG(const RgbView& image) {
  OX_RETURN_IF_ERROR(CheckShape(image));
  std::string out;
  const int ok = stbi_write_png_to_func(Append, &out, image.width, image.height, 3,
                                        image.pixels.data(), image.width * 3);
  if (ok == 0) return Errorf("encode PNG: encoder failed");
  return out;
}

Result<std::string> EncodeJPEG(const RgbView& image, int quality) {
  OX_RETURN_IF_ERROR(CheckShape(image));
  if (quality < 1 || quality > 100) return Errorf("JPEG quality {} is outside 1 to 100", quality);
  std::string out;
  const int ok = stbi_write_jpg_to_func(Append, &out, image.width, image.height, 3,
                                        image.pixels.data(), quality);
  if (ok == 0) return Errorf("encode JPEG: encoder failed");
  return out;
}

}  // namespace oxvane::image
