/*
 * Builds the identifier in one pass over the UTF-8 bytes, trying the umlaut table first, then
 * ASCII word characters, and folding everything else into single underscores.
 */
#include "documents/identifier.h"

#include <array>
#include <utility>

namespace oxvane::documents {

std::string SanitizeIdentifier(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kUmlauts = {{
      {"\xc3\xa4", "ae"},
      {"\xc3\xb6", "oe"},
      {"\xc3\xbc", "ue"},
      {"\xc3\x9f", "ss"},
      {"\xc3\x84", "Ae"},
      {"\xc3\x96", "Oe"},
      {"\xc3\x9c", "Ue"},
  }};
  std::string out;
  out.reserve(name.size());
  // True while the last output is an underscore standing for replaced characters. A literal "_"
  // clears it, so "___" stays as it is.
  bool in_run = false;
  for (size_t i = 0; i < name.size();) {
    bool replaced = false;
    for (const auto& [from, to] : kUmlauts) {
      if (name.substr(i).starts_with(from)) {
        out.append(to);
        i += from.size();
        replaced = true;
        in_run = false;
        break;
      }
    }
    if (replaced) continue;
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (word) {
      out.push_back(static_cast<char>(c));
      in_run = false;
      ++i;
      continue;
    }
    // A multi-byte character counts as one character of the run.
    size_t len = 1;
    if (c >= 0xc0) {
      len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
      size_t j = 1;
      // Stops at the end of input or at a byte that is no continuation, so a cut-off sequence
      // never swallows its neighbour: 0xe2 followed by "a" gives "_a".
      while (j < len && i + j < name.size() &&
             (static_cast<unsigned char>(name[i + j]) & 0xc0) == 0x80) {
        ++j;
      }
      len = j;
    }
    if (!in_run) out.push_back('_');
    in_run = true;
    i += len;
  }
  if (out.empty()) return "_";
  // Checked on the output: "9ä" is first "9ae", then "_9ae".
  if (out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
  return out;
}

}  // namespace oxvane::documents
