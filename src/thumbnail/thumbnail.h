#pragma once

// Small JPEG previews of stored images: PNG, JPEG and GIF (its first frame),
// scaled with our Catmull-Rom resampler so that the longer side is at most the
// given length (never enlarged), laid over white and encoded as baseline JPEG
// of quality 80 with 4:2:0 chroma.
//
// An image whose header declares more than kMaxPixels pixels is refused before
// any pixel is decoded, so a small file claiming a huge canvas cannot make the
// decoder allocate gigabytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/byte_reader.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "storage/store.h"

namespace oxvane::thumbnail {

inline constexpr int64_t kMaxPixels = 40'000'000;
inline constexpr int kThumbnailSide = 240;
inline constexpr int kJpegQuality = 80;

// The format and size an image header declares.
struct ImageHeader {
  enum class Format { kPNG, kJPEG, kGIF };
  Format format;
  int64_t width = 0;
  int64_t height = 0;
};

// The header at the start of `data`: nullopt when `data` holds no PNG, JPEG or
// GIF header; `complete` false when more bytes are needed to tell.
struct HeaderScan {
  bool complete = true;
  std::optional<ImageHeader> header;
};
HeaderScan ScanHeader(std::string_view data);

// The target size for a w x h image and the longest side m: w x h when both
// fit, else the longer side m and the other scaled down by truncation (at
// least 1).
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
Size TargetSize(int w, int h, int m);

// Reads `src` once. nullopt: no decodable PNG, JPEG or GIF (no error). Errors:
// the pixel limit ("image is %dx%d (%d pixels), which exceeds the %d pixel
// limit"), a read failure, an encoding failure.
Result<std::optional<std::string>> Generate(ByteReader& src, int longest_side);

// Makes the preview of the stored object `key` and saves it under `thumb_key`.
// Returns `thumb_key` when a preview was stored; nullopt for anything that is
// not an image, an image it refuses, and any failure on the way (silently: an
// upload without a preview is still a good upload).
std::optional<std::string> GenerateThumbnail(const Context& ctx, storage::Store& store,
                                             std::string_view key, std::string_view thumb_key);

}  // namespace oxvane::thumbnail
