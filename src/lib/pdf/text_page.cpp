#include "lib/pdf/text_page.h"

#include <array>

#include <fmt/format.h>

#include "lib/pdf/win_ansi.h"

namespace oxvane::pdf {

std::string EscapeString(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (char c : bytes) {
    if (c == '\\' || c == '(' || c == ')') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string TextPage(std::string_view title, std::span<const std::string> lines) {
  std::string content =
      fmt::format("BT /F1 22 Tf 60 770 Td ({}) Tj ET\n", EscapeString(EncodeWinAnsi(title)));
  for (size_t i = 0; i < lines.size(); ++i) {
    fmt::format_to(std::back_inserter(content), "BT /F1 12 Tf 60 {} Td ({}) Tj ET\n",
                   730 - 20 * static_cast<long long>(i), EscapeString(EncodeWinAnsi(lines[i])));
  }

  const std::array<std::string, 5> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content),
      // Without an explicit encoding a Type 1 standard font uses its built-in
      // StandardEncoding, which puts other glyphs (or none) on the bytes above
      // 127; the texts are written in WinAnsi, so the font must say so.
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
  };

  std::string out = "%PDF-1.4\n";
  std::array<size_t, objects.size()> offsets{};
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets[i] = out.size();
    fmt::format_to(std::back_inserter(out), "{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const size_t xref = out.size();
  fmt::format_to(std::back_inserter(out), "xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (size_t off : offsets) fmt::format_to(std::back_inserter(out), "{:010d} 00000 n \n", off);
  fmt::format_to(std::back_inserter(out),
                 "trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1,
                 xref);
  return out;
}

}  // namespace oxvane::pdf
