#pragma once

#include "lib/base/result.h"
#include "lib/embed/embed.h"
#include "lib/http/http.h"

namespace oxvane::web {

// The Cache-Control of the build's content-hashed assets.
inline constexpr std::string_view kImmutableCacheControl = "public, max-age=31536000, immutable";

// A handler serving the single-page application in `tree` (which must hold
// index.html at its root) on every path, for any method:
// - a path under "/api/" answers a plain-text 404 ("404 page not found");
// - a path that names no file or directory of the tree (including paths with
//   empty, "." or ".." elements, or a trailing "/") gets the index page, 200;
// - a requested name under "_app/immutable/" gets the one-year immutable
//   Cache-Control, also when the index page answers in its place;
// - "/index.html" (any path ending so) answers 301 to "./", a directory named
//   without its trailing "/" answers 301 to its last element plus "/"; both
//   keep the query string; no directory is ever listed;
// - files are sent as ServeContent (serve_content.h) describes.
// The tree must outlive the handler; the handler is safe to call from any
// number of threads. Fails when the tree has no index.html.
Result<http::Handler> NewHandler(const embed::Tree& tree);

// The handler over the embedded web interface. A build without a usable tree
// ends the process ("web: dist not embedded correctly: ...").
http::Handler Handler();

}  // namespace oxvane::web
