/*
 * Computes each picture as a pure function from pixel position to colour, then encodes the result.
 * The three image functions pass their pixel function to a common drawing loop, which fills a
 * packed RGB buffer for the encoder. The pixel functions take their proportions from the image
 * size, so a motif scales with it, and they get their tints and shades by mixing colours.
 */
#include "demo/media_images.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "lib/image/encode.h"

namespace oxvane::demo {
namespace {

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Clamps before the cast, because converting a double outside the range of uint8_t is undefined.
// The cast drops the fraction: 230.25 becomes 230.
uint8_t Channel(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }

template <typename F>
std::vector<uint8_t> Draw(int w, int h, F at) {
  std::vector<uint8_t> px;
  // An impossible size gives an empty buffer, which leaves the error to the encoder.
  if (w <= 0 || h <= 0) return px;
  // Widened before multiplying, so the product is not computed in int.
  px.reserve(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = at(x, y);
      px.push_back(c.r);
      px.push_back(c.g);
      px.push_back(c.b);
    }
  }
  return px;
}

}  // namespace

std::optional<Rgb> ParseHex(std::string_view text) {
  // Removes one "#" at most: "##123456" still has seven characters and fails the length check.
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  int v[6];
  for (size_t i = 0; i < 6; ++i) {
    v[i] = HexDigit(text[i]);
    if (v[i] < 0) return std::nullopt;
  }
  return Rgb{static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
             static_cast<uint8_t>(v[4] * 16 + v[5])};
}

Rgb Mix(Rgb a, Rgb b, double t) {
  auto one = [t](uint8_t x, uint8_t y) { return Channel(y * t + x * (1 - t)); };
  return Rgb{one(a.r, b.r), one(a.g, b.g), one(a.b, b.b)};
}

Rgb LogoPixel(Rgb c, int s, int x, int y) {
  const Rgb light = Mix(c, kWhite, 0.55);
  const double r = 0.22 * s;
  const double d1 = std::hypot(x - 0.4 * s, y - 0.5 * s);
  const double d2 = std::hypot(x - 0.6 * s, y - 0.5 * s);
  // The overlap has to be tested first, since its pixels also satisfy both single-circle tests. At
  // s = 256 the radius is 56.32 and the centres lie at x = 102.4 and 153.6, so x = 128 is inside
  // both.
  if (d1 < r && d2 < r) return Mix(light, kWhite, 0.5);
  if (d1 < r) return kWhite;
  if (d2 < r) return light;
  return Mix(c, kBlack, 0.25 * y / s);
}

Rgb AvatarPixel(Rgb c, int s, int x, int y) {
  const bool head = std::hypot(x - 0.5 * s, y - 0.4 * s) < 0.18 * s;
  // Dividing the horizontal distance by 1.4 widens the circle into an ellipse. Its centre is on
  // the bottom edge and its height is 0.34 s, so its top just meets the 0.66 s line.
  const bool shoulders = y > 0.66 * s && std::hypot((x - 0.5 * s) / 1.4, y - 1.0 * s) < 0.34 * s;
  return head || shoulders ? Mix(c, kWhite, 0.75) : c;
}

Rgb CoverPixel(Rgb a, Rgb b, int w, int h, int x, int y) {
  const double fx = static_cast<double>(x) / w;
  const double fy = static_cast<double>(y) / h;
  // The sine makes three full waves across the width, and 3 * fy shifts them from row to row. Near
  // the far corner t reaches about 1.01, hence the clamp below.
  const double t = 0.5 * (fx + fy) + 0.08 * std::sin(6 * std::numbers::pi * fx + 3 * fy);
  return Mix(a, b, std::clamp(t, 0.0, 1.0));
}

Result<std::string> LogoPNG(Rgb c, int s) {
  const std::vector<uint8_t> px = Draw(s, s, [&](int x, int y) { return LogoPixel(c, s, x, y); });
  return image::EncodePNG({.width = s, .height = s, .pixels = px});
}

Result<std::string> AvatarPNG(Rgb c, int s) {
  const std::vector<uint8_t> px = Draw(s, s, [&](int x, int y) { return AvatarPixel(c, s, x, y); });
  return image::EncodePNG({.width = s, .height = s, .pixels = px});
}

Result<std::string> CoverJPEG(Rgb a, Rgb b, int w, int h) {
  const std::vector<uint8_t> px =
      Draw(w, h, [&](int x, int y) { return CoverPixel(a, b, w, h, x, y); });
  return image::EncodeJPEG({.width = w, .height = h, .pixels = px}, kCoverJpegQuality);
}

}  // namespace oxvane::demo
