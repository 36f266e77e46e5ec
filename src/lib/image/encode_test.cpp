/*
 * Builds RGB images in memory, encodes them as PNG or JPEG, decodes the result with stb and
 * compares size, channel count and mean colour error with the source pixels. A second test passes
 * bad sizes, buffer lengths and qualities and expects exact messages. The views only point at
 * pixel vectors, so each vector has to outlive the views made from it.
 */
#include "lib/image/encode.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image.h>

namespace oxvane::image {
namespace {

// A failed decode leaves rgb empty, which the size comparison in the test then catches.
struct Decoded {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<uint8_t> rgb;
};

// Decodes with the system's stb, independent of the encoder under test.
Decoded Decode(const std::string& bytes) {
  Decoded d;
  // The final 3 asks stb for RGB output whatever the file holds, while channels receives the
  // file's own count, so checking it shows that the encoder stored three channels.
  unsigned char* px =
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                            static_cast<int>(bytes.size()), &d.width, &d.height, &d.channels, 3);
  if (px == nullptr) return d;
  d.rgb.assign(px, px + static_cast<size_t>(d.width) * d.height * 3);
  stbi_image_free(px);
  return d;
}

// A smooth gradient with a hard-edged square, so both the flat and the sharp
// parts of an image are covered.
std::vector<uint8_t> Pattern(int w, int h) {
  std::vector<uint8_t> px;
  px.reserve(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Integer division places the square: 193x77 gives columns 48 to 95 and rows 19 to 37. At
      // 1x1 both bounds are 0, so the square is empty and the one pixel is (0, 0, 96).
      const bool square = x >= w / 4 && x < w / 2 && y >= h / 4 && y < h / 2;
      px.push_back(square ? 255 : static_cast<uint8_t>(255 * x / w));
      px.push_back(square ? 255 : static_cast<uint8_t>(255 * y / h));
      px.push_back(square ? 255 : 96);
    }
  }
  return px;
}

TEST(EncodeTest, ImagesDecodeBackWithTheirSizeAndColours) {
  struct Case {
    const char* name;
    bool jpeg;
    int width, height, quality;
    int max_mean_error;  // per channel, over the whole image
  };
  const Case cases[] = {
      {"png square", false, 256, 256, 0, 0},      {"png wide", false, 640, 360, 0, 0},
      {"png one pixel", false, 1, 1, 0, 0},       {"png odd sizes", false, 193, 77, 0, 0},
      {"jpeg cover", true, 640, 360, 82, 4},      {"jpeg odd sizes", true, 193, 77, 82, 5},
      {"jpeg full chroma", true, 128, 64, 95, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> px = Pattern(c.width, c.height);
    const RgbView view{c.width, c.height, px};
    Result<std::string> bytes = c.jpeg ? EncodeJPEG(view, c.quality) : EncodePNG(view);
    ASSERT_TRUE(bytes.ok()) << bytes.status().message();
    if (c.jpeg) {
      EXPECT_EQ(bytes->substr(0, 3), "\xFF\xD8\xFF");
    } else {
      EXPECT_EQ(bytes->substr(0, 8), "\x89PNG\r\n\x1A\n");
    }
    const Decoded d = Decode(*bytes);
    ASSERT_EQ(d.width, c.width);
    ASSERT_EQ(d.height, c.height);
    EXPECT_EQ(d.channels, 3);
    // The loop below indexes d.rgb by the source's length, so a mismatch has to stop the test
    // here.
    ASSERT_EQ(d.rgb.size(), px.size());
    long long total = 0;
    for (size_t i = 0; i < px.size(); ++i) total += std::abs(int{d.rgb[i]} - int{px[i]});
    EXPECT_LE(total / static_cast<long long>(px.size()), c.max_mean_error);
  }
}

TEST(EncodeTest, RefusesShapesAndQualitiesItCannotEncode) {
  const std::vector<uint8_t> four(4 * 4 * 3, 0);
  struct Case {
    const char* name;
    RgbView view;
    int quality;
    const char* message;
  };
  // The size has to be judged before the buffer: 16385x1 would also need 49155 bytes and gets 48,
  // yet the expected message names the size.
  const Case cases[] = {
      {"zero width", {0, 4, four}, 80, "image size 0x4 is outside 1 to 16384 pixels per side"},
      {"negative height",
       {4, -1, four},
       80,
       "image size 4x-1 is outside 1 to 16384 pixels per side"},
      {"too wide",
       {16385, 1, four},
       80,
       "image size 16385x1 is outside 1 to 16384 pixels per side"},
      {"short buffer", {5, 4, four}, 80, "image of 5x4 needs 60 bytes of RGB, got 48"},
      {"long buffer", {3, 4, four}, 80, "image of 3x4 needs 36 bytes of RGB, got 48"},
      {"quality zero", {4, 4, four}, 0, "JPEG quality 0 is outside 1 to 100"},
      {"quality above 100", {4, 4, four}, 101, "JPEG quality 101 is outside 1 to 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> jpeg = EncodeJPEG(c.view, c.quality);
    ASSERT_FALSE(jpeg.ok());
    EXPECT_EQ(jpeg.status().message(), c.message);
    // PNG takes no quality and the 4x4 view is valid for it, so the two quality cases go to the
    // JPEG encoder alone.
    if (c.quality >= 1 && c.quality <= 100) {
      Result<std::string> png = EncodePNG(c.view);
      ASSERT_FALSE(png.ok());
      EXPECT_EQ(png.status().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace oxvane::image
