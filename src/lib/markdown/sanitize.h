#pragma once

// An allow-list HTML sanitizer for user content, on gumbo's HTML5 parser.
//
// The input is parsed as the inside of a <div>, the way a browser would
// read it, and written out again with only the allowed elements and
// attributes:
//   - text formatting, headings, paragraphs, lists, quotes, code, tables,
//     links, images, <details>, ruby annotations; disabled check boxes (task
//     lists);
//   - per element a few attributes (title, lang and dir everywhere; href on
//     links, src/alt/width/height on images, spans and alignment on table
//     cells, ...); every event handler, style, class (but "language-*" on
//     code), id, target and form attribute is removed;
//   - href may be relative or use http, https or mailto; src may be
//     relative, http, https or a base64 data URL of a PNG, GIF, JPEG or WebP
//     image; any other scheme ("javascript:", "vbscript:", "data:text/html",
//     also when written with entities, tabs or mixed case) removes the
//     attribute; links get rel="nofollow";
//   - script, style, svg, math, iframe, object, form controls and other
//     elements whose content is code or out of the page are removed with
//     their content; other elements that are not allowed are replaced by
//     their content; comments are removed.
// Text and attribute values are escaped again on output, so the result is
// well-formed whatever the input. Inputs above kMaxSanitizeInput bytes, or
// nesting elements deeper than kMaxSanitizeDepth, are not parsed (the
// parser's time grows with size times depth): their text is returned
// escaped, as plain text.
//
// Thread-safe: nothing is shared between calls.

#include <cstddef>
#include <string>
#include <string_view>

namespace oxvane::markdown {

inline constexpr size_t kMaxSanitizeInput = 4 << 20;
inline constexpr size_t kMaxSanitizeDepth = 256;

std::string SanitizeHtml(std::string_view html);

// `text` escaped for HTML text and attribute values (& < > "), NUL bytes left out.
void AppendEscapedHtml(std::string* out, std::string_view text);

}  // namespace oxvane::markdown
