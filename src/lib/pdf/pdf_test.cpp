#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/pdf/text_page.h"
#include "lib/pdf/win_ansi.h"
#include "testing/pdf_text.h"

namespace oxvane::pdf {
namespace {

using ::testing::HasSubstr;

TEST(WinAnsiTest, EncodesWhatTheFontCoversAndMarksTheRest) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", "Logo, colour palette (v2)", "Logo, colour palette (v2)"},
      {"umlauts and sharp s", "Grüße Äpfel Öl",
       "Gr\xFC\xDF"
       "e \xC4pfel \xD6l"},
      {"accents", "Café crème à la française",
       "Caf\xE9 cr\xE8me \xE0 la fran\xE7"
       "aise"},
      {"upper latin-1 edge", "\u00A0\u00FF", "\xA0\xFF"},
      {"euro and typographic marks", "€ – — „“ ‘’ … • ™",
       "\x80 \x96 \x97 \x84\x93 \x91\x92 \x85 \x95 \x99"},
      {"letters of the high range", "Šž Œœ Ÿ ƒ", "\x8A\x9E \x8C\x9C \x9F \x83"},
      {"letters outside", "Łódź",
       "?\xF3"
       "d?"},
      {"script outside", "日本", "??"},
      {"emoji outside", "ok 👍", "ok ?"},
      {"invalid utf-8 byte by byte", "a\xC3(b\xFF", "a?(b?"},
      {"tab becomes a blank", "a\tb", "a b"},
      {"other controls are marked", "a\nb\x7F", "a?b?"},
      {"a gap of the high range is marked", "\u0081", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeWinAnsi(c.utf8), c.want);
  }
}

TEST(TextPageTest, EscapesStringDelimiters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"}, {"a (b) c", "a \\(b\\) c"}, {"back\\slash", "back\\\\slash"},
      {"\\(", "\\\\\\("}, {")(", "\\)\\("},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeString(c.in), c.want) << c.in;
}

// The offset after "startxref" and each in-use entry of the table.
struct Xref {
  size_t start = 0;
  std::vector<size_t> offsets;
};
Xref ReadXref(const std::string& pdf) {
  Xref x;
  const size_t sx = pdf.rfind("startxref\n");
  if (sx == std::string::npos) return x;
  x.start = std::stoul(pdf.substr(sx + 10));
  size_t pos = pdf.find('\n', pdf.find('\n', x.start) + 1) + 1;  // past "xref" and "0 6"
  pos += 20;                                                     // the free entry
  while (pos + 20 <= pdf.size() && pdf.compare(pos + 10, 9, " 00000 n ") == 0) {
    x.offsets.push_back(std::stoul(pdf.substr(pos, 10)));
    pos += 20;
  }
  return x;
}

TEST(TextPageTest, CrossReferencesPointAtEachObjectAndTheStreamLengthIsExact) {
  const std::vector<std::string> lines = {"first (line)", "", "back\\slash", "Grüße"};
  const std::string pdf = TextPage("Title (draft) \\ v1", lines);

  ASSERT_TRUE(pdf.starts_with("%PDF-1.4\n"));
  ASSERT_TRUE(pdf.ends_with("%%EOF\n"));
  const Xref x = ReadXref(pdf);
  EXPECT_EQ(pdf.compare(x.start, 5, "xref\n"), 0);
  EXPECT_THAT(pdf.substr(x.start), HasSubstr("xref\n0 6\n0000000000 65535 f \n"));
  EXPECT_THAT(pdf, HasSubstr("trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n"));
  ASSERT_EQ(x.offsets.size(), 5u);
  for (size_t i = 0; i < x.offsets.size(); ++i) {
    const std::string head = std::to_string(i + 1) + " 0 obj\n";
    EXPECT_EQ(pdf.compare(x.offsets[i], head.size(), head), 0) << "object " << i + 1;
    if (i > 0) {
      EXPECT_EQ(pdf[x.offsets[i] - 1], '\n');
    }
  }

  const size_t len_at = pdf.find("<< /Length ");
  ASSERT_NE(len_at, std::string::npos);
  const size_t length = std::stoul(pdf.substr(len_at + 11));
  const size_t data = pdf.find("stream\n", len_at) + 7;
  EXPECT_EQ(pdf.compare(data + length, 9, "endstream"), 0);

  // The escaped texts, the title first and then every line, the empty one too.
  EXPECT_THAT(pdf, HasSubstr("BT /F1 22 Tf 60 770 Td (Title \\(draft\\) \\\\ v1) Tj ET\n"
                             "BT /F1 12 Tf 60 730 Td (first \\(line\\)) Tj ET\n"
                             "BT /F1 12 Tf 60 710 Td () Tj ET\n"
                             "BT /F1 12 Tf 60 690 Td (back\\\\slash) Tj ET\n"
                             "BT /F1 12 Tf 60 670 Td (Gr\xFC\xDF"
                             "e) Tj ET\n"));
  EXPECT_THAT(pdf, HasSubstr("/BaseFont /Helvetica /Encoding /WinAnsiEncoding"));
}

TEST(TextPageTest, ReadsBackWithUmlautsAndAccents) {
  const std::vector<std::string> lines = {
      "Grüße aus Zürich – 12,50 €",      "",
      "Café crème, naïve façade, Œuvre", "Łódź (not in the font)",
      "Paren (kept) and back\\slash",
  };
  const testing::PdfText got = testing::ReadPdfText(TextPage("Müller & Söhne: Style guide", lines));
  EXPECT_EQ(got.diagnostics, "");
  EXPECT_THAT(got.text, HasSubstr("Müller & Söhne: Style guide"));
  EXPECT_THAT(got.text, HasSubstr("Grüße aus Zürich – 12,50 €"));
  EXPECT_THAT(got.text, HasSubstr("Café crème, naïve façade, Œuvre"));
  EXPECT_THAT(got.text, HasSubstr("?ód? (not in the font)"));
  EXPECT_THAT(got.text, HasSubstr("Paren (kept) and back\\slash"));
  // The lines come out in the order written, below the title.
  const size_t title = got.text.find("Müller");
  const size_t first = got.text.find("Grüße");
  const size_t third = got.text.find("Café");
  const size_t last = got.text.find("Paren");
  EXPECT_LT(title, first);
  EXPECT_LT(first, third);
  EXPECT_LT(third, last);
  EXPECT_NE(last, std::string::npos);
}

}  // namespace
}  // namespace oxvane::pdf
