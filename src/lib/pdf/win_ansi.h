#pragma once

// Text for the standard PDF fonts, which know only the 8-bit WinAnsiEncoding
// (Windows code page 1252): the Latin-1 letters, the euro sign, typographic
// quotes and dashes and a few more.

#include <string>
#include <string_view>

namespace oxvane::pdf {

// The byte of `code_point` in WinAnsiEncoding, or -1 when the encoding has no
// glyph for it (control characters included).
int WinAnsiByte(int code_point);

// UTF-8 text as WinAnsi bytes. A code point the encoding lacks, and every byte
// of invalid UTF-8, becomes "?", so a missing letter shows on the page instead
// of turning into some other letter; a tab becomes a blank.
std::string EncodeWinAnsi(std::string_view utf8);

}  // namespace oxvane::pdf
