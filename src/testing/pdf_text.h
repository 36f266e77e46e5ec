#pragma once

#include <string>

namespace oxvane::testing {

// What poppler's pdftotext makes of a PDF: the text it finds (UTF-8, with
// -layout so that lines keep their order and spacing) and what it complains
// about on stderr (a broken cross-reference table or stream length shows
// there, even when the text is recovered).
struct PdfText {
  std::string text;
  std::string diagnostics;
};
PdfText ReadPdfText(const std::string& pdf);

}  // namespace oxvane::testing
