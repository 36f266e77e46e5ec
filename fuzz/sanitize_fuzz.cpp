// Fuzzes the HTML sanitizer and the Markdown conversion. Aborts when the
// output of either holds what the allow-list never lets through: a script or
// style element, an event handler, a style attribute or a javascript: link.
// Crashes and unbounded allocations are caught by the sanitizer and
// libFuzzer's memory limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/markdown/markdown.h"

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Every "<" of the output opens a tag the writer made (text has its "<"
// escaped), and the writer's tags have the form <name attr="value" flag>.
void CheckTags(const std::string& html) {
  for (size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1)) {
    size_t end = html.find('>', i);
    if (end == std::string::npos) std::abort();
    std::string tag = Lower(std::string_view(html).substr(i + 1, end - i - 1));
    if (!tag.empty() && tag[0] == '/') continue;
    size_t k = 0;
    while (k < tag.size() && tag[k] != ' ') ++k;
    std::string name = tag.substr(0, k);
    for (std::string_view bad : {"script", "style", "iframe", "svg", "math", "object", "embed"})
      if (name == bad) std::abort();
    while (k < tag.size()) {
      ++k;  // the blank
      size_t n = k;
      while (n < tag.size() && tag[n] != '=' && tag[n] != ' ') ++n;
      std::string attr = tag.substr(k, n - k);
      std::string value;
      if (n < tag.size() && tag[n] == '=') {
        if (n + 1 >= tag.size() || tag[n + 1] != '"') std::abort();
        size_t close = tag.find('"', n + 2);
        if (close == std::string::npos) std::abort();
        value = tag.substr(n + 2, close - n - 2);
        n = close + 1;
      }
      k = n;
      if (attr.rfind("on", 0) == 0 || attr == "style") std::abort();
      if (attr == "href" || attr == "src" || attr == "cite") {
        std::string bare;
        for (char c : value)
          if (static_cast<unsigned char>(c) > 0x20) bare += c;
        for (std::string_view scheme : {"javascript:", "vbscript:", "data:text"})
          if (bare.rfind(scheme, 0) == 0) std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckTags(oxvane::markdown::SanitizeHtml(in));
  CheckTags(oxvane::markdown::ToSafeHtml(in));
  return 0;
}
