#pragma once

// The demo's pictures, drawn pixel by pixel from the colours of its records:
// flat PNG logos and avatars and gradient JPEG covers. Nothing is read from
// disk; the same arguments give the same bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace oxvane::demo {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Six hexadecimal digits (either case) with an optional leading "#";
// nullopt for anything else.
std::optional<Rgb> ParseHex(std::string_view text);

// b × t + a × (1 − t) per channel, cut towards zero.
Rgb Mix(Rgb a, Rgb b, double t);

// The colour of pixel (x, y) of an s × s logo in `c`: two overlapping circles
// (the left white, the right a light tint, their overlap between the two) on
// `c` darkening towards the bottom.
Rgb LogoPixel(Rgb c, int s, int x, int y);
// The colour of pixel (x, y) of an s × s avatar in `c`: a light head and
// shoulders on `c`.
Rgb AvatarPixel(Rgb c, int s, int x, int y);
// The colour of pixel (x, y) of a w × h cover from `a` to `b`: a diagonal
// gradient with a gentle wave.
Rgb CoverPixel(Rgb a, Rgb b, int w, int h, int x, int y);

// The images, encoded. Errors: a size outside what the encoder takes.
Result<std::string> LogoPNG(Rgb c, int s);
Result<std::string> AvatarPNG(Rgb c, int s);
Result<std::string> CoverJPEG(Rgb a, Rgb b, int w, int h);

inline constexpr int kCoverJpegQuality = 82;

}  // namespace oxvane::demo
