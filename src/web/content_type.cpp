/*
 * Settles a file's Content-Type from its name first and its bytes second. The text after the last
 * dot of the last path element is looked up in a fixed table, and only when that gives nothing are
 * the bytes sniffed, so a known extension wins over contradicting content.
 */
#include "web/content_type.h"

#include <array>
#include <utility>

#include "lib/base/strings.h"
#include "lib/mime/sniff.h"

namespace oxvane::web {
namespace {

// Keys are lower case with their dot, because the lookup lowers the argument but not the key. The
// size must match the entries: a spare slot would hold an empty key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kTypesByExtension{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
}};

}  // namespace

std::string_view TypeByExtension(std::string_view ext) {
  std::string lower = ToLower(ext);
  for (const auto& [known, type] : kTypesByExtension) {
    if (known == lower) return type;
  }
  return {};
}

std::string_view SniffContentType(std::string_view data) { return mime::Sniff(data); }

std::string ContentTypeFor(std::string_view name, std::string_view data) {
  // The directory part is cut off before the dot is sought: "dir.js/README" leaves "README", which
  // has no extension and is sniffed.
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view type = TypeByExtension(base.substr(dot));
    if (!type.empty()) return std::string(type);
  }
  return std::string(SniffContentType(data));
}

}  // namespace oxvane::web
