#pragma once

// Scaling of 8-bit images with the Catmull-Rom cubic kernel (support of two
// source pixels, widened by the shrink factor when shrinking so that every
// source pixel contributes), in two separable passes with weights computed
// once per row and column. Colours are filtered premultiplied by their alpha,
// so transparent pixels lend no colour to their neighbours.

#include <cstdint>
#include <span>
#include <vector>

namespace oxvane::thumbnail {

// Interleaved 8-bit pixels, rows without padding: 3 (RGB) or 4 (RGBA, the
// alpha straight, not premultiplied) bytes per pixel. Without `has_alpha` a
// fourth byte is ignored and every pixel counts as opaque.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  bool has_alpha = false;
  std::span<const uint8_t> pixels;
};

// The image scaled to `width` x `height` and laid over an opaque white ground:
// RGB, 3 bytes per pixel. Transparent areas come out white and translucent
// ones lightened, as on a page, instead of the black that premultiplied colours
// without their alpha would give.
std::vector<uint8_t> ResizeOverWhite(const Image& src, int width, int height);

// The Catmull-Rom kernel at distance t.
double CatmullRom(double t);

}  // namespace oxvane::thumbnail
