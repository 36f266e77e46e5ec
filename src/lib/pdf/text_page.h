#pragma once

// A one-page PDF 1.4 document (A4) of plain text: a title in 22-point
// Helvetica and lines in 12 point below it, one every 20 points, in the
// standard font with WinAnsiEncoding so that Western European letters read
// back as written. The file has five objects, a cross-reference table and a
// trailer; no compression, no embedded fonts.

#include <span>
#include <string>
#include <string_view>

namespace oxvane::pdf {

// The bytes of a PDF literal string's content: backslashes doubled, then a
// backslash before every "(" and ")".
std::string EscapeString(std::string_view bytes);

// The document. Texts are UTF-8; letters outside WinAnsi show as "?"
// (EncodeWinAnsi). Lines that run past the bottom of the page are written
// anyway and simply fall outside the visible area.
std::string TextPage(std::string_view title, std::span<const std::string> lines);

}  // namespace oxvane::pdf
