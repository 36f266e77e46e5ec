#include "web/content_type.h"

#include <array>
#include <utility>

#include "lib/base/strings.h"

namespace oxvane::web {
namespace {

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

constexpr size_t kSniffLen = 512;

// Signatures tested against the start of the body, first match wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kMagic{{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"BM", "image/bmp"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"PK\x03\x04", "application/zip"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {std::string_view("\x00"
                      "asm",
                      4),
     "application/wasm"},
}};

// HTML is recognised by one of these tags (any case) after leading white space,
// followed by a blank or ">".
constexpr std::array<std::string_view, 17> kHtmlTags{"<!DOCTYPE HTML",
                                                     "<HTML",
                                                     "<HEAD",
                                                     "<SCRIPT",
                                                     "<IFRAME",
                                                     "<H1",
                                                     "<DIV",
                                                     "<FONT",
                                                     "<TABLE",
                                                     "<A",
                                                     "<STYLE",
                                                     "<TITLE",
                                                     "<B",
                                                     "<BODY",
                                                     "<BR",
                                                     "<P",
                                                     "<!--"};

bool IsWhiteSpace(char c) { return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' '; }

bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool MatchesHtmlTag(std::string_view text, std::string_view tag) {
  if (text.size() < tag.size() + 1) return false;
  if (!EqualFold(text.substr(0, tag.size()), tag)) return false;
  char next = text[tag.size()];
  return next == ' ' || next == '>';
}

}  // namespace

std::string_view TypeByExtension(std::string_view ext) {
  std::string lower = ToLower(ext);
  for (const auto& [known, type] : kTypesByExtension) {
    if (known == lower) return type;
  }
  return {};
}

std::string_view SniffContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  for (const auto& [magic, type] : kMagic) {
    if (StartsWith(data, magic)) return type;
  }
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }

  size_t first = 0;
  while (first < data.size() && IsWhiteSpace(data[first])) ++first;
  std::string_view text = data.substr(first);
  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (StartsWith(text, "<?xml")) return "text/xml; charset=utf-8";

  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string ContentTypeFor(std::string_view name, std::string_view data) {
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
