#include "lib/pdf/win_ansi.h"

#include "lib/base/strings.h"

namespace oxvane::pdf {
namespace {

// The code points of the bytes 0x80 to 0x9F, 0 where the byte has no glyph.
constexpr int kHighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

}  // namespace

int WinAnsiByte(int code_point) {
  if (code_point >= 0x20 && code_point <= 0x7E) return code_point;
  if (code_point >= 0xA0 && code_point <= 0xFF) return code_point;
  for (int i = 0; i < 32; ++i) {
    if (kHighControls[i] != 0 && kHighControls[i] == code_point) return 0x80 + i;
  }
  return -1;
}

std::string EncodeWinAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    size_t len = 1;
    const int cp = DecodeRune(utf8, i, &len);
    i += len;
    if (cp == '\t') {
      out.push_back(' ');
      continue;
    }
    const int b = cp < 0 ? -1 : WinAnsiByte(cp);
    out.push_back(b < 0 ? '?' : static_cast<char>(b));
  }
  return out;
}

}  // namespace oxvane::pdf
