/*
 * Picks a content type from the leading bytes by trying groups of rules in a fixed order and
 * returning at the first hit. HTML tags and the XML prolog are looked for after leading
 * whitespace, while the signature table and the MP4 check work on the untrimmed bytes. Data that
 * none of them claims is called binary if it holds a control byte that text does not use, and text
 * otherwise. A separate helper strips the parameters from a type string.
 */
#include "lib/mime/sniff.h"

#include <algorithm>
#include <cstdint>

#include "lib/base/strings.h"

namespace oxvane::mime {
namespace {

// WHATWG whitespace bytes, skipped before the scriptable signatures.
bool IsWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// A byte that never occurs in text.
bool IsBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) fall in the gaps, so they pass as
  // text, as do all bytes from 0x20 up, including those of UTF-8 sequences.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

unsigned char Upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// One masked pattern: a byte matches when (byte & mask) == pattern byte. An
// empty mask is all 0xFF.
struct Pattern {
  // A signature with NUL bytes needs the sv suffix, since a plain literal would be cut at its
  // first NUL.
  std::string_view pattern;
  // When not empty, it must be at least as long as the pattern, because Matches reads both at the
  // same index. Where a mask byte is 0x00 the pattern byte must be 0x00 too, or the row can never
  // match.
  std::string_view mask;
  std::string_view type;
};

bool Matches(std::string_view data, const Pattern& p) {
  if (data.size() < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    unsigned char m = p.mask.empty() ? 0xFF : static_cast<unsigned char>(p.mask[i]);
    // In the RIFF rows bytes 4 to 7 are masked to zero, so whatever length the file stores there
    // compares equal.
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(p.pattern[i])) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

// Tested in order against the start of the data, first match wins.
constexpr Pattern kPatterns[] = {
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    {"\xFE\xFF", "", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "", "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, "", "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "", "image/png"},
    {"\xFF\xD8\xFF", "", "image/jpeg"},
    // Audio and video.
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\x00"sv, "", "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
    {"\x1A\x45\xDF\xA3", "", "video/webm"},
    // Fonts.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "", "font/ttf"},
    {"OTTO", "", "font/otf"},
    {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "", "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "", "application/x-rar-compressed"},
    {"\x00"
     "asm"sv,
     "", "application/wasm"},
};

// HTML opens with one of these (any case), then a blank or ">".
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// Only the text is folded to upper case, so tags must be stored that way. The check of the
// following byte keeps "<B" from claiming "<BODY>", where the next byte is "O"; the size test
// guarantees that this byte exists.
bool MatchesHtmlTag(std::string_view text, std::string_view tag) {
  if (text.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (Upper(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(tag[i])) {
      return false;
    }
  }
  char next = text[tag.size()];
  return next == ' ' || next == '>';
}

// Needs at least four bytes, which IsMP4 checks beforehand. The bytes 00 00 00 14 give 20.
uint32_t BigEndian32(std::string_view b) {
  return (uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[2])} << 8) |
         uint32_t{static_cast<unsigned char>(b[3])};
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool IsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = BigEndian32(data);
  // The box must end within the sniffed bytes, which keeps every read in the loop below in range.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes long but three are compared, so "mp41" and "mp42" both match. A box of
  // 20 bytes has its brands at offsets 8 and 16.
  for (size_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view Sniff(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLength));

  size_t first = 0;
  while (first < data.size() && IsWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view text = data.substr(first);
  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

  // Signatures count only at byte 0: a blank before "%PDF-" leaves the data to the text rule.
  for (const Pattern& p : kPatterns) {
    if (Matches(data, p)) return p.type;
  }
  if (IsMP4(data)) return "video/mp4";

  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string_view BaseType(std::string_view type) {
  size_t semi = type.find(';');
  if (semi == std::string_view::npos) return type;
  // Trimming happens only on this path, so a type without parameters keeps its surrounding blanks.
  return TrimSpace(type.substr(0, semi));
}

}  // namespace oxvane::mime
