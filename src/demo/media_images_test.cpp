/*
 * Checks the picture code at two levels: single pixels against colours worked out from the
 * geometry, and whole encoded images decoded again with stb_image. The pixel tests come first and
 * pin down the formulas; the last test then uses those same pixel functions as its reference. PNG
 * has to match exactly, while JPEG is allowed a small difference.
 */
#include "demo/media_images.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image.h>

namespace oxvane::demo {
namespace {

// A decoded picture as packed RGB rows, three bytes per pixel. The default value, with no pixels,
// stands for a failed decode.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb At(int x, int y) const {
    // Row-major index without a bounds check: at width 256, pixel (5, 1) starts at (256 + 5) * 3 =
    // 783. Callers check the size first.
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// Asks stb for three channels whatever the file holds, so the buffer is always width * height * 3
// bytes. The pixels are copied out before stb's own buffer is freed.
Decoded Decode(const std::string& bytes) {
  Decoded d;
  int comp = 0;
  unsigned char* px =
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                            static_cast<int>(bytes.size()), &d.width, &d.height, &comp, 3);
  if (px == nullptr) return d;
  d.rgb.assign(px, px + static_cast<size_t>(d.width) * d.height * 3);
  stbi_image_free(px);
  return d;
}

TEST(ColourTest, ParseHexAndMix) {
  struct Case {
    const char* text;
    std::optional<Rgb> want;
  };
  const Case cases[] = {
      {"#1F2937", Rgb{0x1F, 0x29, 0x37}},
      {"1F2937", Rgb{0x1F, 0x29, 0x37}},
      {"#ffe082", Rgb{0xFF, 0xE0, 0x82}},
      {"#000000", Rgb{0, 0, 0}},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"#12345", std::nullopt},
      {"#1234567", std::nullopt},
      {"##123456", std::nullopt},
      {"#12345G", std::nullopt},
      {" 123456", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHex(c.text), c.want) << c.text;

  const Rgb a{200, 100, 0}, b{255, 255, 255};
  // At weights 0 and 1 the inputs must come back unchanged, without rounding loss.
  EXPECT_EQ(Mix(a, b, 0), a);
  EXPECT_EQ(Mix(a, b, 1), b);
  // 255 × 0.55 + 200 × 0.45 = 230.25, 255 × 0.55 + 100 × 0.45 = 185.25,
  // 140.25: cut towards zero.
  EXPECT_EQ(Mix(a, b, 0.55), (Rgb{230, 185, 140}));
  // Half of 9 is 4.5, so this case tells cutting from rounding up.
  EXPECT_EQ(Mix(Rgb{9, 9, 9}, Rgb{0, 0, 0}, 0.5), (Rgb{4, 4, 4}));
}

TEST(LogoTest, CirclesAndShadeFallWhereTheyShould) {
  const Rgb c = *ParseHex("#2E7D32");
  const Rgb light = Mix(c, Rgb{255, 255, 255}, 0.55);
  struct Case {
    const char* name;
    int x, y;
    Rgb want;
  };
  // At 256 the circles have radius 56.32 around (102.4, 128) and (153.6, 128). The point x = 60 is
  // 42.4 from the left centre and 93.6 from the right one; x = 196 mirrors that. The point x = 102
  // is 51.6 from the right centre, so it is still in both.
  const Case cases[] = {
      {"in both circles", 102, 128, Mix(light, Rgb{255, 255, 255}, 0.5)},
      {"only the left circle", 60, 128, Rgb{255, 255, 255}},
      {"only the right circle", 196, 128, light},
      {"top left is the base colour", 0, 0, c},
      {"bottom row is darkened", 0, 255, Mix(c, Rgb{0, 0, 0}, 0.25 * 255 / 256)},
  };
  for (const Case& k : cases) EXPECT_EQ(LogoPixel(c, 256, k.x, k.y), k.want) << k.name;
}

TEST(AvatarTest, HeadAndShouldersAreLight) {
  const Rgb c = *ParseHex("#5C6BC0");
  const Rgb light = Mix(c, Rgb{255, 255, 255}, 0.75);
  struct Case {
    const char* name;
    int x, y;
    Rgb want;
  };
  // At 192: head centre (96, 76.8), radius 34.56; shoulders below 126.72 within
  // an ellipse around (96, 192) of half-axes 91.4 and 65.3.
  const Case cases[] = {
      {"head centre", 96, 77, light},
      {"beside the head", 140, 77, c},
      {"corner", 0, 0, c},
      {"shoulder middle", 96, 180, light},
      {"shoulder edge, wide", 10, 191, light},
      {"outside the shoulders", 2, 140, c},
      {"gap between head and shoulders", 96, 118, c},
      {"above the shoulder line", 96, 126, c},
  };
  // The wide edge case (10, 191) proves the stretch: it lies 86 pixels left of the centre, outside
  // a circle of radius 65.3, but 86 / 1.4 = 61.4 is inside. The point (96, 126) sits just above
  // the line at 126.72.
  for (const Case& k : cases) EXPECT_EQ(AvatarPixel(c, 192, k.x, k.y), k.want) << k.name;
}

TEST(CoverTest, GradientRunsFromFirstToSecondColour) {
  const Rgb a = *ParseHex("#37474F"), b = *ParseHex("#FFE082");
  // At the origin both the gradient and the sine are zero, so the first colour must come out
  // exactly.
  EXPECT_EQ(CoverPixel(a, b, 960, 540, 0, 0), a);
  // Far corner: 0.5 × (959/960 + 539/540) plus the wave is above 1 and held at 1.
  EXPECT_EQ(CoverPixel(a, b, 960, 540, 959, 539), Mix(a, b, 1.0));
  // Middle of the top row: t = 0.25 + 0.08 × sin(3π) = 0.25.
  EXPECT_EQ(CoverPixel(a, b, 960, 540, 480, 0), Mix(a, b, 0.25 + 0.08 * std::sin(3 * M_PI)));
}

TEST(MediaImagesTest, EncodedImagesDecodeToTheirSizeAndPixels) {
  const Rgb c = *ParseHex("#8B5E3C");
  {
    Result<std::string> png = LogoPNG(c, 256);
    ASSERT_TRUE(png.ok()) << png.status().message();
    const Decoded d = Decode(*png);
    // These are assertions rather than expectations because a wrong size would make the pixel
    // lookups below read at wrong places or past the buffer.
    ASSERT_EQ(d.width, 256);
    ASSERT_EQ(d.height, 256);
    // Every fifth pixel in both directions gives 52 × 52 samples, and PNG is lossless, so each
    // must be equal.
    for (int y = 0; y < 256; y += 5) {
      for (int x = 0; x < 256; x += 5)
        ASSERT_EQ(d.At(x, y), LogoPixel(c, 256, x, y)) << x << "," << y;
    }
  }
  {
    Result<std::string> png = AvatarPNG(c, 192);
    ASSERT_TRUE(png.ok()) << png.status().message();
    const Decoded d = Decode(*png);
    ASSERT_EQ(d.width, 192);
    ASSERT_EQ(d.height, 192);
    for (int y = 0; y < 192; y += 3) {
      for (int x = 0; x < 192; x += 3)
        ASSERT_EQ(d.At(x, y), AvatarPixel(c, 192, x, y)) << x << "," << y;
    }
  }
  struct Size {
    int w, h;
  };
  for (Size s : {Size{640, 360}, Size{800, 450}, Size{960, 540}}) {
    const Rgb b = *ParseHex("#F4A261");
    Result<std::string> jpeg = CoverJPEG(c, b, s.w, s.h);
    ASSERT_TRUE(jpeg.ok()) << jpeg.status().message();
    const Decoded d = Decode(*jpeg);
    ASSERT_EQ(d.width, s.w);
    ASSERT_EQ(d.height, s.h);
    // A smooth gradient survives JPEG within a few steps per channel.
    for (int y = 4; y < s.h; y += 37) {
      for (int x = 4; x < s.w; x += 41) {
        const Rgb want = CoverPixel(c, b, s.w, s.h, x, y), got = d.At(x, y);
        // The bound is on the sum of the three channel differences, so 18 means 6 per channel on
        // average. The bytes are promoted to int before subtracting, so a negative difference does
        // not wrap.
        EXPECT_LE(std::abs(want.r - got.r) + std::abs(want.g - got.g) + std::abs(want.b - got.b),
                  18)
            << x << "," << y;
      }
    }
  }
  // Zero and negative sizes draw no pixels, and the encoders must report that as an error instead
  // of returning an empty image.
  EXPECT_FALSE(LogoPNG(c, 0).ok());
  EXPECT_FALSE(CoverJPEG(c, c, 10, -1).ok());
}

}  // namespace
}  // namespace oxvane::demo
