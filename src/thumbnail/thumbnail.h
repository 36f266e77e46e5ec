#pragma once

// Small JPEG previews of stored images: PNG, JPEG and GIF (its first frame),
// scaled with our Catmull-Rom resampler so that the longer side is at most the
// given length (never enlarged), laid over white and encoded as baseline JPEG
// of quality 80 with 4:2:0 chroma.
//
// Before any pixel is decoded, the header decides: more than kMaxPixels pixels
// are refused; a file shorter than its declared size can possibly be encoded
// in is no decodable image (a decoder would make up the missing data); and the
// memory the decoder would take for the declared size, sample depth and
// layout must fit kDecodeBudgetBytes. The decoder's allocations are held to
// that budget as well, so no file, whatever it claims, makes it take more.
// At most kMaxDecodesAtOnce images are decoded at once in the process.
//
// The decoders have no reduced-scale decoding (a JPEG is decoded whole, then
// scaled), so the budget bounds what a decode may cost instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/byte_reader.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "storage/store.h"

namespace oxvane::thumbnail {

inline constexpr int64_t kMaxPixels = 40'000'000;
inline constexpr int kThumbnailSide = 240;
inline constexpr int kJpegQuality = 80;
// What decoding one image may allocate: what the largest 8-bit RGBA PNG under
// the pixel limit needs (its inflated rows and its pixels, 8 bytes a pixel).
inline constexpr uint64_t kDecodeBudgetBytes = uint64_t{320} << 20;
// Images decoded at the same time; a thumbnail waits for its turn.
inline constexpr int kMaxDecodesAtOnce = 2;

// The format, size and layout an image header declares.
struct ImageHeader {
  enum class Format { kPNG, kJPEG, kGIF };
  Format format = Format::kPNG;
  int64_t width = 0;
  int64_t height = 0;
  // PNG: samples per pixel of its colour type (a palette index is one) and
  // bits per sample; palette colours; interlaced.
  int channels = 0;
  int bit_depth = 8;
  bool palette = false;
  bool interlaced = false;
  // JPEG: progressive coding, and per component its sampling factors (empty
  // when the frame header ends before them).
  bool progressive = false;
  struct Component {
    int h = 1;
    int v = 1;
  };
  std::vector<Component> components;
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

// The most the decoder allocates at once for an image with this header in a
// file of `file_size` bytes.
uint64_t DecodeBytes(const ImageHeader& header, uint64_t file_size);
// The fewest bytes a file can hold the declared image in (PNG: its rows at
// deflate's best ratio; JPEG: one bit per 8x8 block; GIF: no bound, as its
// frames need not cover the screen it declares).
uint64_t MinimumFileBytes(const ImageHeader& header);

// Reads `src` (of `size` bytes) once. nullopt: no decodable PNG, JPEG or GIF,
// or a file too short for the image it declares (no error). Errors: the pixel
// limit ("image is <w>x<h> (<n> pixels), which exceeds the <limit> pixel limit");
// the decode budget, checked against the header first ("decoding this <w>x<h>
// image takes about <n> MiB, more than the <limit> MiB a thumbnail may use") and
// then against the decoder's allocations ("decoding the image took more than
// the <limit> MiB a thumbnail may use"); the context's error while waiting for a turn;
// a read failure; an encoding failure.
Result<std::optional<std::string>> Generate(const Context& ctx, ByteReader& src, uint64_t size,
                                            int longest_side,
                                            uint64_t decode_budget = kDecodeBudgetBytes);

// Makes the preview of the stored object `key` and saves it under `thumb_key`.
// Returns `thumb_key` when a preview was stored; nullopt for anything that is
// not an image, an image it refuses, and any failure on the way (silently: an
// upload without a preview is still a good upload).
std::optional<std::string> GenerateThumbnail(const Context& ctx, storage::Store& store,
                                             std::string_view key, std::string_view thumb_key);

}  // namespace oxvane::thumbnail
