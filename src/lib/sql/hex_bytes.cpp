#include "lib/sql/hex_bytes.h"

#include <charconv>
#include <string>

#include "lib/base/strings.h"

namespace oxvane::sql {

bool IsBinaryColumnType(std::string_view native_type) {
  std::string t = ToLower(TrimSpace(native_type));
  const size_t paren = t.find('(');
  std::string_view base = std::string_view(t).substr(0, paren);
  // MySQL's catalogue names BIT with its width, "bit(8)"; PostgreSQL's bare
  // "bit" is a string of bits, answered as text of 0 and 1.
  if (base == "bit") return paren != std::string::npos;
  if (base == "bytea" || base == "binary" || base == "varbinary") return true;
  // Every BLOB type of MySQL, and any SQLite type naming one.
  return t.find("blob") != std::string::npos;
}

std::string HexBytesText(std::string_view bytes) {
  std::string out = "\\x";
  AppendHexDigits(bytes, &out);
  return out;
}

void AssignHexBytesText(std::string_view bytes, Value* v) {
  AppendHexDigits(bytes, &AssignText(v, "\\x"));
}

std::optional<std::string> ParseHexBytesText(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve((text.size() - 2) / 2);
  for (size_t i = 2; i < text.size(); i += 2) {
    unsigned int byte = 0;
    const char* end = text.data() + i + 2;
    auto [ptr, ec] = std::from_chars(text.data() + i, end, byte, 16);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

}  // namespace oxvane::sql
