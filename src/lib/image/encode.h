#pragma once

// PNG and JPEG encoding of 8-bit RGB images held in memory. The encoders are
// compiled into this module with every symbol private to it, so they do not
// depend on, or clash with, another copy of the same library in the process.

#include <cstdint>
#include <span>
#include <string>

#include "lib/base/result.h"

namespace oxvane::image {

// Interleaved RGB pixels, 3 bytes each, rows top to bottom without padding.
struct RgbView {
  int width = 0;
  int height = 0;
  std::span<const uint8_t> pixels;
};

// A lossless PNG of colour type 2 (RGB, 8 bits per channel). Errors: a size
// that is not positive, a pixel buffer of the wrong length, an encoder failure.
Result<std::string> EncodePNG(const RgbView& image);

// A baseline JPEG of `quality` (1 to 100; 4:2:0 chroma up to 90, full chroma
// above). Errors as for EncodePNG, and a quality outside 1 to 100.
Result<std::string> EncodeJPEG(const RgbView& image, int quality);

}  // namespace oxvane::image
