#include "thumbnail/thumbnail.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "lib/image/encode.h"
#include "thumbnail/resample.h"

// The decoders are compiled here, limited to the three formats, with every
// symbol private to this file (the system's shared stb library keeps all
// formats and no limits of ours).
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wcast-qual"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace oxvane::thumbnail {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

uint32_t Big16(std::string_view d, size_t at) {
  return (uint32_t{static_cast<unsigned char>(d[at])} << 8) | static_cast<unsigned char>(d[at + 1]);
}
uint32_t Big32(std::string_view d, size_t at) { return (Big16(d, at) << 16) | Big16(d, at + 2); }
uint32_t Little16(std::string_view d, size_t at) {
  return (uint32_t{static_cast<unsigned char>(d[at + 1])} << 8) | static_cast<unsigned char>(d[at]);
}

HeaderScan Incomplete() { return HeaderScan{.complete = false, .header = std::nullopt}; }
HeaderScan NotAnImage() { return HeaderScan{}; }
HeaderScan Found(ImageHeader::Format f, int64_t w, int64_t h) {
  return HeaderScan{.complete = true, .header = ImageHeader{f, w, h}};
}

bool IsStartOfFrame(unsigned char m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

HeaderScan ScanJpeg(std::string_view d) {
  size_t pos = 2;
  for (;;) {
    if (pos >= d.size()) return Incomplete();
    if (static_cast<unsigned char>(d[pos]) != 0xFF) return NotAnImage();
    while (pos < d.size() && static_cast<unsigned char>(d[pos]) == 0xFF) ++pos;
    if (pos >= d.size()) return Incomplete();
    const unsigned char marker = static_cast<unsigned char>(d[pos++]);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return NotAnImage();
    if (pos + 2 > d.size()) return Incomplete();
    const uint32_t len = Big16(d, pos);
    if (len < 2) return NotAnImage();
    if (IsStartOfFrame(marker)) {
      if (pos + 7 > d.size()) return Incomplete();
      return Found(ImageHeader::Format::kJPEG, Big16(d, pos + 5), Big16(d, pos + 3));
    }
    pos += len;
  }
}

// Hands stb the buffered header bytes, then the rest of the stream.
struct Feed {
  std::string_view head;
  size_t pos = 0;
  ByteReader* rest = nullptr;
  bool at_end = false;
  Status error;

  int Read(char* out, int size) {
    size_t want = static_cast<size_t>(std::max(size, 0));
    size_t got = 0;
    if (pos < head.size()) {
      got = std::min(want, head.size() - pos);
      std::copy_n(head.data() + pos, got, out);
      pos += got;
    }
    while (got < want && !at_end) {
      Result<size_t> n = rest->Read(out + got, want - got);
      if (!n.ok()) {
        error = n.status();
        at_end = true;
        break;
      }
      if (*n == 0) at_end = true;
      got += *n;
    }
    return static_cast<int>(got);
  }

  void Skip(int n) {
    if (n <= 0) return;
    char sink[4096];
    while (n > 0 && !(pos >= head.size() && at_end)) {
      int step = std::min(n, static_cast<int>(sizeof sink));
      int got = Read(sink, step);
      if (got == 0) break;
      n -= got;
    }
  }

  bool Eof() const { return pos >= head.size() && at_end; }
};

const stbi_io_callbacks kCallbacks{
    [](void* user, char* data, int size) { return static_cast<Feed*>(user)->Read(data, size); },
    [](void* user, int n) { static_cast<Feed*>(user)->Skip(n); },
    [](void* user) { return static_cast<Feed*>(user)->Eof() ? 1 : 0; },
};

struct StbFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

}  // namespace

HeaderScan ScanHeader(std::string_view d) {
  // True while `d` is as far as it goes a prefix of `sig`, or starts with it.
  auto opens_with = [&](std::string_view sig) {
    size_t n = std::min(d.size(), sig.size());
    return !d.empty() && d.substr(0, n) == sig.substr(0, n);
  };
  if (opens_with("\x89PNG\r\n\x1A\n")) {
    if (d.size() < 24) return Incomplete();
    if (d.substr(12, 4) != "IHDR") return NotAnImage();
    return Found(ImageHeader::Format::kPNG, Big32(d, 16), Big32(d, 20));
  }
  if (opens_with("GIF87a") || opens_with("GIF89a")) {
    if (d.size() < 10) return Incomplete();
    return Found(ImageHeader::Format::kGIF, Little16(d, 6), Little16(d, 8));
  }
  if (opens_with("\xFF\xD8\xFF")) {
    if (d.size() < 3) return Incomplete();
    return ScanJpeg(d);
  }
  return d.empty() ? Incomplete() : NotAnImage();
}

Size TargetSize(int w, int h, int m) {
  if (w <= m && h <= m) return Size{w, h};
  if (w < h) {
    int tw = static_cast<int>(static_cast<int64_t>(w) * m / h);
    return Size{std::max(tw, 1), m};
  }
  int th = static_cast<int>(static_cast<int64_t>(h) * m / w);
  return Size{m, std::max(th, 1)};
}

Result<std::optional<std::string>> Generate(ByteReader& src, int longest_side) {
  std::string head;
  HeaderScan scan;
  for (;;) {
    scan = ScanHeader(head);
    if (scan.complete) break;
    size_t old = head.size();
    head.resize(old + kReadChunk);
    OX_ASSIGN_OR_RETURN(size_t got, src.Read(head.data() + old, kReadChunk));
    head.resize(old + got);
    if (got == 0) return std::optional<std::string>();  // ends inside the header
  }
  if (!scan.header) return std::optional<std::string>();
  const ImageHeader& hdr = *scan.header;
  const int64_t pixels = hdr.width * hdr.height;
  if (pixels > kMaxPixels) {
    return Errorf("image is {}x{} ({} pixels), which exceeds the {} pixel limit", hdr.width,
                  hdr.height, pixels, kMaxPixels);
  }

  Feed feed;
  feed.head = head;
  feed.rest = &src;
  int w = 0, h = 0, comp = 0;
  const int channels = hdr.format == ImageHeader::Format::kJPEG ? 3 : 4;
  std::unique_ptr<stbi_uc, StbFree> px(
      stbi_load_from_callbacks(&kCallbacks, &feed, &w, &h, &comp, channels));
  if (!feed.error.ok()) return feed.error.Wrap("read image");
  if (px == nullptr || w <= 0 || h <= 0) return std::optional<std::string>();
  // The decoder's own header must agree with the one checked above.
  if (static_cast<int64_t>(w) * h > kMaxPixels) return std::optional<std::string>();

  const Size target = TargetSize(w, h, longest_side);
  Image image{.width = w,
              .height = h,
              .channels = channels,
              .has_alpha = comp == 2 || comp == 4,
              .pixels = {px.get(), static_cast<size_t>(w) * h * channels}};
  std::vector<uint8_t> rgb = ResizeOverWhite(image, target.width, target.height);
  px.reset();

  Result<std::string> jpeg = image::EncodeJPEG(
      {.width = target.width, .height = target.height, .pixels = rgb}, kJpegQuality);
  if (!jpeg.ok()) return jpeg.Wrap("encode thumbnail");
  return std::optional<std::string>(std::move(jpeg).value());
}

std::optional<std::string> GenerateThumbnail(const Context& ctx, storage::Store& store,
                                             std::string_view key, std::string_view thumb_key) {
  Result<std::unique_ptr<storage::ObjectReader>> obj = store.Open(ctx, key);
  if (!obj.ok()) return std::nullopt;
  Result<std::optional<std::string>> jpeg = Generate(**obj, kThumbnailSide);
  obj->reset();
  if (!jpeg.ok() || !*jpeg) return std::nullopt;
  StringViewReader bytes(**jpeg);
  if (!store.Save(ctx, thumb_key, bytes).ok()) return std::nullopt;
  return std::string(thumb_key);
}

}  // namespace oxvane::thumbnail
