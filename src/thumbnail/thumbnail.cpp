#include "thumbnail/thumbnail.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "lib/base/work_gate.h"
#include "lib/image/encode.h"
#include "thumbnail/resample.h"

namespace oxvane::thumbnail {
namespace {

// The decoder's allocations for the image being decoded on this thread, held
// to its budget. Every block carries its size in front, so that a free knows
// what it gives back.
struct DecoderMemory {
  uint64_t limit = 0;
  uint64_t used = 0;
  bool refused = false;
};
thread_local DecoderMemory* decoder_memory = nullptr;
constexpr size_t kBlockHeader = 16;  // keeps the blocks' alignment

size_t& BlockSize(void* block) { return *static_cast<size_t*>(block); }

bool Admit(size_t n) {
  DecoderMemory* m = decoder_memory;
  if (m == nullptr) return true;
  if (n > m->limit - std::min(m->used, m->limit)) {
    m->refused = true;
    return false;
  }
  m->used += n;
  return true;
}

void Release(size_t n) {
  if (DecoderMemory* m = decoder_memory) m->used -= std::min<uint64_t>(n, m->used);
}

void* DecoderAlloc(size_t n) {
  if (n > SIZE_MAX - kBlockHeader || !Admit(n)) return nullptr;
  void* block = std::malloc(n + kBlockHeader);
  if (block == nullptr) {
    Release(n);
    return nullptr;
  }
  BlockSize(block) = n;
  return static_cast<char*>(block) + kBlockHeader;
}

void DecoderFree(void* p) {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kBlockHeader;
  Release(BlockSize(block));
  std::free(block);
}

void* DecoderRealloc(void* p, size_t n) {
  if (p == nullptr) return DecoderAlloc(n);
  void* block = static_cast<char*>(p) - kBlockHeader;
  const size_t old = BlockSize(block);
  if (n > old && (n > SIZE_MAX - kBlockHeader || !Admit(n - old))) return nullptr;
  void* grown = std::realloc(block, n + kBlockHeader);
  if (grown == nullptr) {
    if (n > old) Release(n - old);
    return nullptr;
  }
  if (n < old) Release(old - n);
  BlockSize(grown) = n;
  return static_cast<char*>(grown) + kBlockHeader;
}

}  // namespace
}  // namespace oxvane::thumbnail

// The decoders are compiled here, limited to the three formats, with every
// symbol private to this file (the system's shared stb library keeps all
// formats and no limits of ours), allocating through the budget above.
#define STBI_MALLOC(n) oxvane::thumbnail::DecoderAlloc(n)
#define STBI_REALLOC(p, n) oxvane::thumbnail::DecoderRealloc(p, n)
#define STBI_FREE(p) oxvane::thumbnail::DecoderFree(p)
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
HeaderScan Found(ImageHeader h) { return HeaderScan{.complete = true, .header = std::move(h)}; }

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
      ImageHeader h;
      h.format = ImageHeader::Format::kJPEG;
      h.width = Big16(d, pos + 5);
      h.height = Big16(d, pos + 3);
      h.progressive = (marker & 0x03) == 0x02;
      // The components follow, three bytes each; a frame header cut short
      // keeps none (the estimates then assume three at full resolution).
      const size_t count = pos + 8 <= d.size() ? static_cast<unsigned char>(d[pos + 7]) : 0;
      if (count > 0 && count <= 4 && pos + 8 + 3 * count <= d.size()) {
        for (size_t i = 0; i < count; ++i) {
          const unsigned char hv = static_cast<unsigned char>(d[pos + 9 + 3 * i]);
          h.components.push_back({std::max(1, hv >> 4), std::max(1, hv & 0x0F)});
        }
      }
      return Found(std::move(h));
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
    if (d.size() < 29) return Incomplete();
    if (d.substr(12, 4) != "IHDR") return NotAnImage();
    int channels = 0;
    const unsigned char colour = static_cast<unsigned char>(d[25]);
    switch (colour) {
      case 0:
      case 3:
        channels = 1;  // grey, or a palette index
        break;
      case 2:
        channels = 3;
        break;
      case 4:
        channels = 2;
        break;
      case 6:
        channels = 4;
        break;
      default:
        return NotAnImage();
    }
    ImageHeader h;
    h.format = ImageHeader::Format::kPNG;
    h.width = Big32(d, 16);
    h.height = Big32(d, 20);
    h.channels = channels;
    h.bit_depth = static_cast<unsigned char>(d[24]);
    h.palette = colour == 3;
    h.interlaced = d[28] != 0;
    return Found(std::move(h));
  }
  if (opens_with("GIF87a") || opens_with("GIF89a")) {
    if (d.size() < 10) return Incomplete();
    ImageHeader h;
    h.format = ImageHeader::Format::kGIF;
    h.width = Little16(d, 6);
    h.height = Little16(d, 8);
    return Found(std::move(h));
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

namespace {

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The JPEG components, or three at full resolution when the header did not
// say.
std::vector<ImageHeader::Component> JpegComponents(const ImageHeader& h) {
  if (!h.components.empty()) return h.components;
  return {{1, 1}, {1, 1}, {1, 1}};
}

// Bytes of one inflated PNG: every row with its filter byte (interlaced
// images have a few rows more, one per pass).
uint64_t PngRawBytes(const ImageHeader& h) {
  const uint64_t w = static_cast<uint64_t>(h.width), rows = static_cast<uint64_t>(h.height);
  const uint64_t row = CeilDiv(w * static_cast<uint64_t>(h.channels * h.bit_depth), 8);
  return rows * (1 + row) + (h.interlaced ? 7 * (1 + row) : 0);
}

WorkGate& DecodeGate() {
  static WorkGate* gate = new WorkGate(kMaxDecodesAtOnce);  // used until the process ends
  return *gate;
}

constexpr uint64_t kMiB = uint64_t{1} << 20;

}  // namespace

uint64_t DecodeBytes(const ImageHeader& h, uint64_t file_size) {
  const uint64_t pixels = static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height);
  switch (h.format) {
    case ImageHeader::Format::kPNG: {
      // The decoder gathers the compressed data (growing by doubling),
      // inflates it into rows, unfilters the rows into pixels (palettes and
      // colour as RGBA, grey as it is), gives grey its three other samples in
      // a second buffer, and turns 16-bit samples into 8-bit ones in a third;
      // each step holds two of these at once.
      const uint64_t raw = PngRawBytes(h);
      const uint64_t sample = h.bit_depth == 16 ? 2 : 1;
      const uint64_t native_channels = h.palette || h.channels >= 3 ? 4 : h.channels;
      const uint64_t native = pixels * native_channels * sample;
      const uint64_t rgba = pixels * 4 * sample;
      uint64_t most = std::max(2 * file_size + raw, raw + native * (h.interlaced ? 2 : 1));
      if (native_channels != 4) most = std::max(most, native + rgba);
      if (sample == 2) most = std::max(most, rgba + pixels * 4);
      return most;
    }
    case ImageHeader::Format::kJPEG: {
      // One plane per component in whole MCUs, its coefficients too when the
      // image is progressive, and the RGB output.
      int hmax = 1, vmax = 1;
      const std::vector<ImageHeader::Component> comps = JpegComponents(h);
      for (const auto& c : comps) {
        hmax = std::max(hmax, c.h);
        vmax = std::max(vmax, c.v);
      }
      const uint64_t mcux = CeilDiv(static_cast<uint64_t>(h.width), 8 * hmax);
      const uint64_t mcuy = CeilDiv(static_cast<uint64_t>(h.height), 8 * vmax);
      uint64_t planes = 0;
      for (const auto& c : comps) planes += (mcux * c.h * 8) * (mcuy * c.v * 8);
      return planes * (h.progressive ? 3 : 1) + pixels * 3;
    }
    case ImageHeader::Format::kGIF:
      // The screen as RGBA twice (the picture and its background) and one
      // byte a pixel of history.
      return pixels * 9;
  }
  return 0;
}

uint64_t MinimumFileBytes(const ImageHeader& h) {
  switch (h.format) {
    case ImageHeader::Format::kPNG:
      return PngRawBytes(h) / 1032;  // deflate's best ratio
    case ImageHeader::Format::kJPEG:
      // Every 8x8 block of a full-resolution component has its DC value
      // coded, in one bit at the least.
      return CeilDiv(
          CeilDiv(static_cast<uint64_t>(h.width), 8) * CeilDiv(static_cast<uint64_t>(h.height), 8),
          8);
    case ImageHeader::Format::kGIF:
      return 0;
  }
  return 0;
}

Result<std::optional<std::string>> Generate(const Context& ctx, ByteReader& src, uint64_t size,
                                            int longest_side, uint64_t decode_budget) {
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
  if (size < MinimumFileBytes(hdr)) return std::optional<std::string>();
  if (const uint64_t need = DecodeBytes(hdr, size); need > decode_budget) {
    return Errorf(
        "decoding this {}x{} image takes about {} MiB, more than the {} MiB a "
        "thumbnail may use",
        hdr.width, hdr.height, CeilDiv(need, kMiB), decode_budget / kMiB);
  }

  OX_ASSIGN_OR_RETURN(WorkGate::Pass turn, DecodeGate().Enter(ctx));
  DecoderMemory memory{.limit = decode_budget};
  decoder_memory = &memory;
  struct Unset {
    ~Unset() { decoder_memory = nullptr; }
  } unset;
  Feed feed;
  feed.head = head;
  feed.rest = &src;
  int w = 0, h = 0, comp = 0;
  const int channels = hdr.format == ImageHeader::Format::kJPEG ? 3 : 4;
  std::unique_ptr<stbi_uc, StbFree> px(
      stbi_load_from_callbacks(&kCallbacks, &feed, &w, &h, &comp, channels));
  if (!feed.error.ok()) return feed.error.Wrap("read image");
  if (memory.refused) {
    return Errorf("decoding the image took more than the {} MiB a thumbnail may use",
                  decode_budget / kMiB);
  }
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
  Result<std::optional<std::string>> jpeg = Generate(ctx, **obj, (*obj)->Size(), kThumbnailSide);
  obj->reset();
  if (!jpeg.ok() || !*jpeg) return std::nullopt;
  StringViewReader bytes(**jpeg);
  if (!store.Save(ctx, thumb_key, bytes).ok()) return std::nullopt;
  return std::string(thumb_key);
}

}  // namespace oxvane::thumbnail
