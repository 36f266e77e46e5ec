/*
 * Hands the PDF bytes to the external pdftotext program through files in a temporary directory,
 * then collects its standard output and standard error separately.
 */
#include "testing/pdf_text.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "testing/temp_dir.h"

namespace oxvane::testing {

PdfText ReadPdfText(const std::string& pdf) {
  TempDir tmp;
  const std::string in = tmp.File("doc.pdf");
  const std::string err = tmp.File("stderr.txt");
  {
    // The inner scope closes the stream, so the bytes are written out before pdftotext opens the
    // file.
    std::ofstream f(in, std::ios::binary);
    f << pdf;
  }
  PdfText out;
  const std::string cmd = "pdftotext -enc UTF-8 -layout " + in + " - 2>" + err;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
    ::pclose(p);
  }
  std::ifstream e(err, std::ios::binary);
  out.diagnostics.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
  return out;
}

}  // namespace oxvane::testing
