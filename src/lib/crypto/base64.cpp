/*
 * Converts bytes to Base64 text and back, in the standard alphabet with padding and in the URL
 * alphabet without it. Both variants are Encoding tables built at compile time, and the public
 * functions only choose one. Decoding works in groups of four symbols until DecodeQuantum reports
 * the end; line breaks are skipped, and invalid input stops it with an error that carries an
 * offset.
 */
#include "lib/crypto/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace oxvane::crypto {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

struct Encoding {
  std::string_view alphabet;
  bool padded;
  std::array<uint8_t, 256> decode_map;
};

// Inverts the alphabet: 'A' maps to 0 and 'B' to 1, while a byte outside the alphabet, '='
// included, keeps kInvalid.
constexpr Encoding MakeEncoding(std::string_view alphabet, bool padded) {
  Encoding e{alphabet, padded, {}};
  for (auto& v : e.decode_map) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    e.decode_map[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return e;
}

constexpr Encoding kStd = MakeEncoding(kStdAlphabet, true);
constexpr Encoding kURL = MakeEncoding(kURLAlphabet, false);

Status Corrupt(size_t at) {
  return Status::Of(kErrIllegalBase64, fmt::format("illegal base64 data at input byte {}", at));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

std::string Encode(const Encoding& enc, std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  // Through uint8_t first: a negative char would otherwise set the high bits of the word.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(enc.alphabet[(v >> shift) & 0x3F]);
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left. "M" (0x4D) gives symbols 19 and 16, "TQ", then "==" if padded; "Ma"
  // gives "TWE=" or "TWE".
  uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out.push_back(enc.alphabet[(v >> 18) & 0x3F]);
  out.push_back(enc.alphabet[(v >> 12) & 0x3F]);
  if (rest == 2) {
    out.push_back(enc.alphabet[(v >> 6) & 0x3F]);
  } else if (enc.padded) {
    out.push_back('=');
  }
  if (enc.padded) out.push_back('=');
  return out;
}

// Decodes one quantum of up to four symbols starting at *si, appending its bytes
// to `out`. Sets *done when the input ended (or padding closed it). The offsets
// reported in errors follow the widely used convention of reporting the first
// byte that made the input invalid.
Status DecodeQuantum(const Encoding& enc, std::string_view src, size_t* si, std::string* out,
                     bool* done) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  size_t dlen = 4;
  for (size_t j = 0; j < 4; ++j) {
    if (*si == src.size()) {
      if (j == 0) {
        *done = true;
        return Status();
      }
      // One symbol has only 6 bits, too few for a byte, and a padded text must fill its group:
      // "TWFuTQ" fails at offset 4.
      if (j == 1 || enc.padded) return Corrupt(*si - j);
      dlen = j;
      *done = true;
      break;
    }
    char in = src[*si];
    ++*si;
    uint8_t v = enc.decode_map[static_cast<uint8_t>(in)];
    if (v != kInvalid) {
      dbuf[j] = v;
      continue;
    }
    if (IsNewline(in)) {
      // Stays on the same slot. At j == 0 the unsigned value wraps and ++j brings it back to 0.
      --j;
      continue;
    }
    if (!enc.padded || in != '=') return Corrupt(*si - 1);
    // Padding: only after two or three symbols, and "==" after two.
    if (j < 2) return Corrupt(*si - 1);
    if (j == 2) {
      while (*si < src.size() && IsNewline(src[*si])) ++*si;
      if (*si == src.size()) return Corrupt(src.size());
      if (src[*si] != '=') return Corrupt(*si - 1);
      ++*si;
    }
    while (*si < src.size() && IsNewline(src[*si])) ++*si;
    // Only line breaks may follow the padding: "TQ==A" fails at offset 4.
    if (*si < src.size()) return Corrupt(*si);
    dlen = j;
    *done = true;
    break;
  }
  // "TWE=" has the values 19, 22, 4 and 0, together 0x4D6100. With dlen 3 the first two bytes,
  // "Ma", are appended.
  uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 |
                 uint32_t{dbuf[3]};
  char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                   static_cast<char>(val)};
  out->append(bytes, dlen - 1);
  return Status();
}

Result<std::string> Decode(const Encoding& enc, std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  bool done = false;
  // After a full group the loop runs once more; at the end of the input that call sets `done` and
  // adds nothing.
  while (!done) {
    OX_RETURN_IF_ERROR(DecodeQuantum(enc, src, &si, &out, &done));
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(kStd, data); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(kStd, text); }
std::string Base64URLEncode(std::string_view data) { return Encode(kURL, data); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(kURL, text); }

}  // namespace oxvane::crypto
