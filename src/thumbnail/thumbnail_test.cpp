/*
 * Runs images built in memory through the whole thumbnail path and checks which of three outcomes
 * comes back: a JPEG, an empty optional without an error, or an error with an exact message.
 * Successful output is decoded again with stb and compared at chosen pixels, within a tolerance
 * because JPEG is lossy. Hand-written headers declare large sizes in a few bytes, so the limits
 * can be tested without large files. Other tests call the size and cost functions directly, go
 * through a local store, or check the resampler without JPEG in between.
 */
#include "thumbnail/thumbnail.h"

#include <stb/stb_image.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storage/local_store.h"
#include "testing/temp_dir.h"
#include "thumbnail/resample.h"
#include "thumbnail/test_images.h"

namespace oxvane::thumbnail {
namespace {

using test_images::Rgba;

// Pixels are packed RGB rows without padding: in a 240 wide image (20, 10) starts at byte (10 *
// 240 + 20) * 3 = 7260. At checks no bounds, so assert the size before reading a pixel.
struct Decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  Rgba At(int x, int y) const {
    const uint8_t* p = rgb.data() + (static_cast<size_t>(y) * w + x) * 3;
    return Rgba{p[0], p[1], p[2], 255};
  }
};

// Asks stb for three channels whatever the file holds, and copies the pixels so that stb's buffer
// can be freed here. A failed decode leaves rgb empty.
Decoded DecodeJPEG(const std::string& jpeg) {
  Decoded d;
  int comp = 0;
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(jpeg.data()),
                                      static_cast<int>(jpeg.size()), &d.w, &d.h, &comp, 3);
  if (px != nullptr) {
    d.rgb.assign(px, px + static_cast<size_t>(d.w) * d.h * 3);
    stbi_image_free(px);
  }
  return d;
}

// Records a failure and returns an empty string instead of using ASSERT_TRUE, which gtest allows
// only in functions returning void. The calling test therefore goes on, and its own size checks
// have to cope with an empty JPEG.
std::string MustGenerate(const std::string& image) {
  StringViewReader src(image);
  Result<std::optional<std::string>> out =
      Generate(Context::Background(), src, image.size(), kThumbnailSide);
  EXPECT_TRUE(out.ok()) << out.status().message();
  if (!out.ok() || !*out) {
    ADD_FAILURE() << "no thumbnail made";
    return "";
  }
  return **out;
}

// Alpha is left out of the comparison: a JPEG has none, and At fills in 255.
void ExpectNear(Rgba got, Rgba want, int tolerance, const std::string& where) {
  EXPECT_NEAR(got.r, want.r, tolerance) << where;
  EXPECT_NEAR(got.g, want.g, tolerance) << where;
  EXPECT_NEAR(got.b, want.b, tolerance) << where;
}

// The cases cover both orientations, the boundary (240x240 stays as it is) and truncation: 241x100
// gives 100 * 240 / 241 = 99.58, so 99. For 1x1000 the short side comes to 0 and is raised to 1.
TEST(ThumbnailTest, TargetSizes) {
  struct Case {
    int w, h;
    Size want;
  } cases[] = {
      {1000, 500, {240, 120}}, {500, 1000, {120, 240}},  {241, 100, {240, 99}},
      {100, 50, {100, 50}},    {240, 240, {240, 240}},   {1, 1000, {1, 240}},
      {1000, 1, {240, 1}},     {10000, 4000, {240, 96}}, {1, 100000, {1, 240}},
      {100000, 1, {240, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TargetSize(c.w, c.h, 240), c.want) << c.w << "x" << c.h;
  }
}

TEST(ThumbnailTest, PngWithAlphaIsLaidOverWhite) {
  // Left half fully transparent (its colour black, as editors store it), right
  // half opaque red, middle band half transparent blue.
  auto px = test_images::Pixels(480, 240, [](int x, int y) {
    // The thumbnail is half the size, so rows 100 to 139 land on rows 50 to 69, and the sample at
    // (60, 60) lies in the middle of the band.
    if (y >= 100 && y < 140) return Rgba{0, 0, 255, 128};
    return x < 240 ? Rgba{0, 0, 0, 0} : Rgba{220, 10, 10, 255};
  });
  Decoded t = DecodeJPEG(MustGenerate(test_images::EncodePNG(480, 240, px)));
  ASSERT_EQ(t.w, 240);
  ASSERT_EQ(t.h, 120);
  // Black stored under zero alpha must not show: if the resampler ignored alpha, this area would
  // come out dark instead of white.
  ExpectNear(t.At(20, 10), {255, 255, 255, 255}, 6, "transparent area");
  ExpectNear(t.At(100, 110), {255, 255, 255, 255}, 6, "transparent area far from the edge");
  ExpectNear(t.At(220, 10), {220, 10, 10, 255}, 12, "opaque area");
  // Half-covered blue over white: about (127, 127, 255).
  ExpectNear(t.At(60, 60), {127, 127, 255, 255}, 12, "translucent area");
}

TEST(ThumbnailTest, JpegKeepsItsColoursAndIsBaseline420) {
  auto px = test_images::Pixels(1000, 500, [](int x, int) {
    // The colour edge at x = 500 lands at 500 * 240 / 1000 = 120, so the samples at 30 and 200
    // stay well clear of ringing and chroma blur.
    return x < 500 ? Rgba{30, 160, 60, 255} : Rgba{250, 250, 250, 255};
  });
  std::string jpeg = MustGenerate(test_images::EncodeJPEG(1000, 500, px, 95));
  Decoded t = DecodeJPEG(jpeg);
  ASSERT_EQ(t.w, 240);
  ASSERT_EQ(t.h, 120);
  ExpectNear(t.At(30, 60), {30, 160, 60, 255}, 10, "green half");
  ExpectNear(t.At(200, 60), {250, 250, 250, 255}, 10, "white half");
  // Baseline (SOF0) with the luma sampled 2x2 against chroma: 4:2:0.
  size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // Counted from the marker: 2 bytes of marker, 2 of length, 1 of precision, 4 of height and
  // width, 1 of component count and 1 of component id put the first sampling byte at 11. Its high
  // half is the horizontal factor, its low half the vertical one.
  EXPECT_EQ(static_cast<unsigned char>(jpeg[sof + 11]), 0x22);
}

// Both sides are below 240, so TargetSize returns them unchanged; the image is still encoded again
// as a JPEG, hence the tolerance.
TEST(ThumbnailTest, SmallImagesAreNotEnlarged) {
  auto px = test_images::Pixels(100, 50, [](int, int) { return Rgba{10, 20, 200, 255}; });
  Decoded t = DecodeJPEG(MustGenerate(test_images::EncodePNG(100, 50, px)));
  EXPECT_EQ(t.w, 100);
  EXPECT_EQ(t.h, 50);
  ExpectNear(t.At(50, 25), {10, 20, 200, 255}, 8, "uniform colour");
}

TEST(ThumbnailTest, AnimatedGifGivesItsFirstFrame) {
  // The frames are red, then blue, so a decoder handing back the later frame fails the colour
  // check.
  std::string gif = test_images::EncodeSolidGIF(300, 150, {{200, 0, 0, 255}, {0, 0, 200, 255}});
  Decoded t = DecodeJPEG(MustGenerate(gif));
  ASSERT_EQ(t.w, 240);
  ASSERT_EQ(t.h, 120);
  ExpectNear(t.At(100, 60), {200, 0, 0, 255}, 12, "first frame");
}

// A PNG signature and IHDR claiming w x h RGBA, and nothing decodable after it.
std::string PngHeader(uint32_t w, uint32_t h, char bit_depth = 8) {
  std::string s = "\x89PNG\r\n\x1A\n";
  // The explicit length keeps the zero bytes, at which a plain literal would end. 0x0D is the 13
  // bytes of IHDR data that follow.
  s += std::string("\0\0\0\x0DIHDR", 8);
  for (uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8)
      s.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  // Depth falls on byte 24, colour type 6 (RGBA) on 25 and the interlace flag on 28, where
  // ScanHeader reads them.
  s += std::string(1, bit_depth) + std::string("\x06\0\0\0", 4);
  s += std::string(4, '\0');  // CRC (wrong)
  return s;
}

TEST(ThumbnailTest, DecoderBombsAreRefusedBeforeDecoding) {
  struct Case {
    std::string name;
    std::string data;
    std::string error;  // empty: no error, no thumbnail
  } cases[] = {
      {"png over the limit", PngHeader(10001, 4000),
       "image is 10001x4000 (40004000 pixels), which exceeds the 40000000 pixel limit"},
      {"png of 4 gigapixels", PngHeader(65535, 65535),
       "image is 65535x65535 (4294836225 pixels), which exceeds the 40000000 pixel limit"},
      {"png exactly at the limit passes the check", PngHeader(10000, 4000), ""},
      {"jpeg frame over the limit",
       std::string("\xFF\xD8\xFF\xE0\0\x04\0\0\xFF\xC0\0\x11\x08\xFF\xFF\xFF\xFF\x03", 18),
       "image is 65535x65535 (4294836225 pixels), which exceeds the 40000000 pixel limit"},
      {"gif screen over the limit", std::string("GIF89a\xFF\xFF\xFF\xFF\0\0\0", 13),
       "image is 65535x65535 (4294836225 pixels), which exceeds the 40000000 pixel limit"},
  };
  // The 10000x4000 PNG is not over the limit, as the comparison is strict. Its rows take 4000 *
  // 40001 bytes, which need at least 155042 bytes of file, so the 33 given end in an empty result
  // before the decoder runs.
  for (const Case& c : cases) {
    StringViewReader src(c.data);
    Result<std::optional<std::string>> out =
        Generate(Context::Background(), src, c.data.size(), kThumbnailSide);
    if (c.error.empty()) {
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.status().message();
      EXPECT_FALSE(out->has_value()) << c.name;
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.status().message(), c.error) << c.name;
    }
  }
}

// A greyscale baseline JPEG of w x h whose entropy-coded data is missing: a
// decoder that reads the missing bits as zeros sees blank blocks all through.
std::string BlankJpeg(int w, int h) {
  std::string s("\xFF\xD8", 2);
  // Sixteen counts by code length, the first being 1, then the single symbol 0: 17 bytes. With the
  // class byte and the two length bytes that makes the 0x14 (20) declared below.
  const std::string table = std::string("\x01", 1) + std::string(16, '\0');  // one code: 0
  s += std::string("\xFF\xC4\x00\x14\x00", 5) + table;                       // DC
  s += std::string("\xFF\xC4\x00\x14\x10", 5) + table;                       // AC
  s += std::string("\xFF\xC0\x00\x0B\x08", 5);
  // A JPEG frame header stores the height before the width.
  for (int v : {h, w}) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xFF));
  }
  s += std::string("\x01\x01\x11\x00", 4);
  s += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  return s + std::string("\0\0\xFF\xD9", 4);
}

TEST(ThumbnailTest, DecodeCostIsJudgedFromTheHeader) {
  // One filter byte (0, no filter) and 64 pixels of four 16-bit samples: 513 bytes, all zero,
  // which is transparent black.
  const std::string rgba_row(1 + 64 * 8, '\0');
  std::string rows;
  for (int i = 0; i < 64; ++i) rows += rgba_row;
  const std::string deep = test_images::EncodePNGRows(64, 64, 16, 6, rows);
  struct Case {
    std::string name;
    std::string data;
    bool fits;
  } cases[] = {
      {"8-bit RGBA PNG at the pixel limit", PngHeader(10000, 4000), true},
      {"16-bit RGBA PNG of 6000x6000", PngHeader(6000, 6000, 16), false},
      {"16-bit RGBA PNG of 4000x4000", PngHeader(4000, 4000, 16), true},
      {"baseline JPEG at the pixel limit", BlankJpeg(10000, 4000), true},
      {"GIF screen of 6000x6000", std::string("GIF89a\x70\x17\x70\x17\0\0\0", 13), true},
      {"GIF screen of 8000x5000", std::string("GIF89a\x40\x1F\x88\x13\0\0\0", 13), false},
  };
  for (const Case& c : cases) {
    HeaderScan scan = ScanHeader(c.data);
    ASSERT_TRUE(scan.complete && scan.header) << c.name;
    // The budget is 335544320 bytes. RGBA at 10000x4000 needs 160004000 for rows and 160000000 for
    // pixels, and just fits. GIFs cost 9 bytes a pixel: 6000x6000 takes 324000000 and fits,
    // 8000x5000 takes 360000000 and does not.
    EXPECT_EQ(DecodeBytes(*scan.header, c.data.size()) <= kDecodeBudgetBytes, c.fits) << c.name;
  }
  // Progressive JPEGs keep their coefficients as well: three 4:4:4 components
  // of 6000x6000 do not fit.
  ImageHeader progressive;
  progressive.format = ImageHeader::Format::kJPEG;
  progressive.width = progressive.height = 6000;
  progressive.progressive = true;
  progressive.components = {{1, 1}, {1, 1}, {1, 1}};
  // The planes take 3 * 36000000 = 108000000 bytes, counted three times when progressive; with
  // 108000000 of RGB output that is 432000000. The baseline form below needs 216000000.
  EXPECT_GT(DecodeBytes(progressive, 0), kDecodeBudgetBytes);
  progressive.progressive = false;
  EXPECT_LE(DecodeBytes(progressive, 0), kDecodeBudgetBytes);
  // A small 16-bit image still gets its thumbnail.
  Decoded t = DecodeJPEG(MustGenerate(deep));
  EXPECT_EQ(t.w, 64);
  ExpectNear(t.At(10, 10), {255, 255, 255, 255}, 6, "transparent black over white");
}

TEST(ThumbnailTest, CostlyOrImpossibleImagesAreRefusedBeforeDecoding) {
  // Padding as long as the declared rows could be deflated to, so that only
  // the decode cost refuses it.
  const std::string deep = PngHeader(6000, 6000, 16) + std::string(280000, '\0');
  struct Case {
    std::string name;
    std::string data;
    std::string error;  // empty: no error, no thumbnail
  } cases[] = {
      {"16-bit RGBA PNG of 6000x6000", deep,
       "decoding this 6000x6000 image takes about 550 MiB, more than the 320 MiB a thumbnail "
       "may use"},
      // A few bytes cannot hold millions of pixels; a decoder would invent them.
      {"JPEG of 2000x2000 in 73 bytes", BlankJpeg(2000, 2000), ""},
      {"JPEG of 6000x6000 in 73 bytes", BlankJpeg(6000, 6000), ""},
      {"PNG of 6000x6000 in 33 bytes", PngHeader(6000, 6000), ""},
  };
  // For the 2000x2000 JPEG, 250 * 250 blocks at one bit each need 7813 bytes, far more than 73, so
  // the result is empty rather than an error.
  for (const Case& c : cases) {
    StringViewReader src(c.data);
    Result<std::optional<std::string>> out =
        Generate(Context::Background(), src, c.data.size(), kThumbnailSide);
    EXPECT_EQ(out.ok() ? "" : out.status().message(), c.error) << c.name;
    EXPECT_FALSE(out.ok() && out->has_value()) << c.name << ": a thumbnail was made";
  }
  // What a header cannot tell, the decoder's allocations are held to: a 1x1
  // PNG whose data inflates to 4 MB.
  const std::string bomb = test_images::EncodePNGRows(1, 1, 8, 6, std::string(4 << 20, '\0'));
  StringViewReader src(bomb);
  Result<std::optional<std::string>> out =
      Generate(Context::Background(), src, bomb.size(), kThumbnailSide, 1 << 20);
  EXPECT_EQ(out.ok() ? "" : out.status().message(),
            "decoding the image took more than the 1 MiB a thumbnail may use");
}

TEST(ThumbnailTest, WhatIsNoDecodableImageGivesNoThumbnail) {
  auto px = test_images::Pixels(64, 64, [](int, int) { return Rgba{1, 2, 3, 255}; });
  std::string png = test_images::EncodePNG(64, 64, px);
  struct Case {
    std::string name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"text", "hello"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(40, 'x')},
      {"bmp", std::string("BM\x36\0\0\0", 6) + std::string(60, '\0')},
      {"truncated png", png.substr(0, png.size() / 2)},
      {"png cut inside its header", png.substr(0, 20)},
      {"jpeg without a frame", std::string("\xFF\xD8\xFF\xDA\0\x02", 6)},
  };
  // These inputs stop at different points: an unknown signature, a stream ending inside the
  // header, a scan marker before a frame, or a failed decode. Generate must report all of them as
  // an empty result, not as an error.
  for (const Case& c : cases) {
    StringViewReader src(c.data);
    Result<std::optional<std::string>> out =
        Generate(Context::Background(), src, c.data.size(), kThumbnailSide);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.status().message();
    EXPECT_FALSE(out->has_value()) << c.name;
  }
}

TEST(ThumbnailTest, GenerateThumbnailStoresOnlyRealPreviews) {
  oxvane::testing::TempDir dir;
  auto store = storage::LocalStore::New(dir.path());
  ASSERT_TRUE(store.ok());
  const Context ctx = Context::Background();
  auto px = test_images::Pixels(400, 300, [](int, int) { return Rgba{9, 99, 199, 255}; });
  std::string png = test_images::EncodePNG(400, 300, px);
  StringViewReader png_src(png);
  ASSERT_TRUE((*store)->Save(ctx, "col/ab/abc.png", png_src).ok());
  EXPECT_EQ(GenerateThumbnail(ctx, **store, "col/ab/abc.png", "col/ab/abc_thumb.jpg"),
            std::optional<std::string>("col/ab/abc_thumb.jpg"));
  auto thumb = (*store)->Open(ctx, "col/ab/abc_thumb.jpg");
  ASSERT_TRUE(thumb.ok());
  EXPECT_GT((*thumb)->Size(), 0u);

  StringViewReader text("just text");
  ASSERT_TRUE((*store)->Save(ctx, "col/cd/cde.txt", text).ok());
  EXPECT_EQ(GenerateThumbnail(ctx, **store, "col/cd/cde.txt", "col/cd/cde_thumb.jpg"),
            std::nullopt);
  // The absent key shows that nothing was saved for the text file, which the returned nullopt
  // alone would not prove.
  EXPECT_TRUE((*store)->Open(ctx, "col/cd/cde_thumb.jpg").status().Is(storage::kErrNotFound));
  EXPECT_EQ(GenerateThumbnail(ctx, **store, "col/ef/missing.png", "col/ef/missing_thumb.jpg"),
            std::nullopt);
}

TEST(ResampleTest, KernelAndUniformImages) {
  // The kernel is 1 at the centre and 0 at other whole distances, so sampling exactly on a pixel
  // returns that pixel. Halfway between pixels the four weights are 0.5625 twice and -0.0625
  // twice, which add up to 1.
  EXPECT_DOUBLE_EQ(CatmullRom(0), 1);
  EXPECT_DOUBLE_EQ(CatmullRom(1), 0);
  EXPECT_DOUBLE_EQ(CatmullRom(-2), 0);
  EXPECT_DOUBLE_EQ(CatmullRom(0.5), 0.5625);
  EXPECT_DOUBLE_EQ(CatmullRom(1.5), -0.0625);
  // A uniform image stays uniform at any scale: weights sum to one, edges too.
  std::vector<uint8_t> src(static_cast<size_t>(37) * 23 * 4);
  for (size_t i = 0; i < src.size(); i += 4) {
    src[i] = 40;
    src[i + 1] = 120;
    src[i + 2] = 250;
    src[i + 3] = 255;
  }
  // Covers shrinking, the same size, widening while flattening, and collapsing to one pixel.
  // TargetSize does not ask for enlargement, but the resampler has to handle it.
  for (auto [w, h] : {std::pair{10, 7}, std::pair{37, 23}, std::pair{80, 3}, std::pair{1, 1}}) {
    std::vector<uint8_t> out = ResizeOverWhite(Image{37, 23, 4, true, src}, w, h);
    ASSERT_EQ(out.size(), static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < out.size(); i += 3) {
      // Equality is exact because no JPEG step comes between, and alpha 255 lets none of the white
      // through.
      ASSERT_EQ(out[i], 40) << w << "x" << h;
      ASSERT_EQ(out[i + 1], 120);
      ASSERT_EQ(out[i + 2], 250);
    }
  }
}

}  // namespace
}  // namespace oxvane::thumbnail
