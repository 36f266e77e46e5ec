#include "thumbnail/test_images.h"

#include <stb/stb_image_write.h>

#include <cstdlib>
#include <string_view>

// In the system's stb library, though its header declares it only with the
// implementation.
extern "C" unsigned char* stbi_zlib_compress(unsigned char* data, int data_len, int* out_len,
                                             int quality);

namespace oxvane::thumbnail::test_images {
namespace {

void Append(void* ctx, void* data, int n) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(n));
}

// Packs codes of `width` bits, least significant bit first.
class BitWriter {
 public:
  void Put(unsigned code, int width) {
    acc_ |= code << bits_;
    bits_ += width;
    while (bits_ >= 8) {
      out_.push_back(static_cast<char>(acc_ & 0xFF));
      acc_ >>= 8;
      bits_ -= 8;
    }
  }
  std::string Finish() {
    if (bits_ > 0) out_.push_back(static_cast<char>(acc_ & 0xFF));
    return out_;
  }

 private:
  std::string out_;
  unsigned acc_ = 0;
  int bits_ = 0;
};

void Le16(std::string& s, int v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}

}  // namespace

std::string EncodePNG(int w, int h, const std::vector<Rgba>& px) {
  std::string out;
  stbi_write_png_to_func(Append, &out, w, h, 4, px.data(), w * 4);
  return out;
}

std::string EncodePNGRows(int w, int h, int bit_depth, int colour_type, const std::string& rows) {
  auto be32 = [](std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      s.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  auto chunk = [&](std::string& s, std::string_view kind, const std::string& body) {
    be32(s, static_cast<uint32_t>(body.size()));
    s += kind;
    s += body;
    be32(s, 0);
  };
  std::string ihdr;
  be32(ihdr, static_cast<uint32_t>(w));
  be32(ihdr, static_cast<uint32_t>(h));
  ihdr += {static_cast<char>(bit_depth), static_cast<char>(colour_type), 0, 0, 0};
  int len = 0;
  unsigned char* z =
      stbi_zlib_compress(reinterpret_cast<unsigned char*>(const_cast<char*>(rows.data())),
                         static_cast<int>(rows.size()), &len, 8);
  std::string idat(reinterpret_cast<char*>(z), static_cast<size_t>(len));
  std::free(z);
  std::string out = "\x89PNG\r\n\x1A\n";
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", idat);
  chunk(out, "IEND", "");
  return out;
}

std::string EncodeJPEG(int w, int h, const std::vector<Rgba>& px, int quality) {
  std::string out;
  stbi_write_jpg_to_func(Append, &out, w, h, 4, px.data(), quality);
  return out;
}

std::string EncodeSolidGIF(int w, int h, const std::vector<Rgba>& frame_colours) {
  // A global table of 4 colours (the frames' first ones), LZW codes of 3 bits
  // with a clear code after every two pixels so the code width never grows.
  std::string g = "GIF89a";
  Le16(g, w);
  Le16(g, h);
  g += "\xF1";  // global table, 2 bits per entry (4 entries)
  g += '\0';
  g += '\0';
  for (size_t i = 0; i < 4; ++i) {
    Rgba c = i < frame_colours.size() ? frame_colours[i] : Rgba{0, 0, 0, 255};
    g.push_back(static_cast<char>(c.r));
    g.push_back(static_cast<char>(c.g));
    g.push_back(static_cast<char>(c.b));
  }
  g += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
  for (size_t f = 0; f < frame_colours.size() && f < 4; ++f) {
    g += std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);  // 0.1 s, no transparency
    g += ',';
    Le16(g, 0);
    Le16(g, 0);
    Le16(g, w);
    Le16(g, h);
    g += '\0';
    g += '\x02';  // minimum code size
    BitWriter bits;
    const unsigned clear = 4, end = 5;
    long n = static_cast<long>(w) * h;
    for (long i = 0; i < n; ++i) {
      if (i % 2 == 0) bits.Put(clear, 3);
      bits.Put(static_cast<unsigned>(f), 3);
    }
    bits.Put(end, 3);
    std::string data = bits.Finish();
    for (size_t at = 0; at < data.size(); at += 255) {
      std::string block = data.substr(at, 255);
      g.push_back(static_cast<char>(block.size()));
      g += block;
    }
    g += '\0';
  }
  g += ';';
  return g;
}

}  // namespace oxvane::thumbnail::test_images
