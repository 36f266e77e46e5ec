#pragma once

// Images built pixel by pixel for the thumbnail tests and benchmarks: PNG and
// JPEG through the system's stb library, GIF by a small encoder of our own
// (stb writes no GIF).

#include <cstdint>
#include <string>
#include <vector>

namespace oxvane::thumbnail::test_images {

struct Rgba {
  uint8_t r, g, b, a;
};

// w x h pixels from `at(x, y)`.
template <typename F>
std::vector<Rgba> Pixels(int w, int h, F at) {
  std::vector<Rgba> px;
  px.reserve(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) px.push_back(at(x, y));
  }
  return px;
}

std::string EncodePNG(int w, int h, const std::vector<Rgba>& px);
std::string EncodeJPEG(int w, int h, const std::vector<Rgba>& px, int quality);
// One frame per colour, each w x h filled with it; a looping animation.
std::string EncodeSolidGIF(int w, int h, const std::vector<Rgba>& frame_colours);
// A PNG of the given header whose one IDAT chunk holds `rows` (scanlines with
// their filter bytes, as many as the caller likes) deflated; CRCs left zero.
std::string EncodePNGRows(int w, int h, int bit_depth, int colour_type, const std::string& rows);

}  // namespace oxvane::thumbnail::test_images
