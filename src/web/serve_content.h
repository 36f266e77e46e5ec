#pragma once

#include <string_view>

#include "lib/http/http.h"

namespace oxvane::web {

// Answers `r` with the bytes of one embedded file named `name`, as a static
// file server does, for any method:
// - the Content-Type follows the name's extension, else the leading bytes
//   (a type already set on `w` is kept);
// - Accept-Ranges "bytes"; a Range header gets 206 with the stretch (several
//   stretches as multipart/byteranges), an unsatisfiable or malformed one 416;
//   overlapping ranges adding up to more than the file get the whole file;
// - the files carry no modification time and no entity tag, so there is no
//   Last-Modified or ETag, If-Range always falls back to the whole file,
//   If-None-Match "*" answers 304 (412 for unsafe methods) and If-Match with
//   anything but "*" answers 412;
// - HEAD gets the headers only.
// Error answers drop a Cache-Control set before, so they are not kept.
void ServeContent(http::Request& r, http::ResponseWriter& w, std::string_view name,
                  std::string_view data);

// Go-style plain-text error answer: the text and a line feed, with
// "text/plain; charset=utf-8" and "nosniff".
void PlainError(http::ResponseWriter& w, int status, std::string_view text);

}  // namespace oxvane::web
