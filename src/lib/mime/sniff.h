#pragma once

// Content types from a file's leading bytes, after the rules of the WHATWG MIME
// Sniffing Standard for a resource of unknown type (scriptable types allowed):
// HTML and XML, PDF and PostScript, byte-order marks, images, audio and video,
// fonts, archives, then text or binary. What the client claims about a file
// (its name, its declared type) plays no part.

#include <cstddef>
#include <string_view>

namespace oxvane::mime {

// Bytes the rules look at; later bytes are ignored.
inline constexpr size_t kSniffLength = 512;

// The detected type, with a charset parameter for text types
// ("text/plain; charset=utf-8"); "application/octet-stream" when no rule
// matches and the bytes are binary. An empty input is text.
std::string_view Sniff(std::string_view data);

// The type without its parameters: the text before the first ";", trimmed of
// blanks; the text unchanged when it has no ";".
std::string_view BaseType(std::string_view type);

}  // namespace oxvane::mime
