#pragma once

#include <string>
#include <string_view>

namespace oxvane::web {

// The Content-Type of a file served from the embedded tree: by the extension of
// `name` (".html", ".js", ".css", ".json", ".png" and a few more web types),
// else sniffed from the first 512 bytes of `data`.
std::string ContentTypeFor(std::string_view name, std::string_view data);

// The type registered for a file extension such as ".css" (compared without
// regard to case), or "" when the extension is unknown.
std::string_view TypeByExtension(std::string_view ext);

// A type guessed from the leading bytes of a body (mime::Sniff): well-known
// signatures (HTML, XML, PDF, images, media, fonts, archives), else
// "text/plain; charset=utf-8" for text and "application/octet-stream" for
// binary data.
std::string_view SniffContentType(std::string_view data);

}  // namespace oxvane::web
