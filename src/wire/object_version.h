#pragma once

// The version of an object that a client reads whole and sends back whole (a
// group's members, a webhook, a script): answers show it as `version` and, for
// one object, as the ETag "N"; a write names the version it was made from as
// If-Match or as the body's `version`, and is refused while the stored object
// has moved on, so two editors working from one copy never overwrite each
// other unseen. A write that names no version stays unconditional.

#include <cstdint>
#include <string>

#include "lib/base/status.h"
#include "lib/http/http.h"
#include "wire/json_body.h"

namespace oxvane::wire {

// OK when the request names no version (no If-Match header and no `version`
// in `body`), names "*", or names `stored` (If-Match wins over the body; it
// may list several tags, weak ones included). Otherwise 412
// `version_mismatch`, saying which version is stored; an If-Match tag that is
// no version of ours counts as another version. A body `version` that is not
// an integer: 400 `invalid_body`.
Status CheckVersion(const http::Request& req, const BodyFields& body, int64_t stored);
// The same for a write without a body: If-Match only.
Status CheckVersion(const http::Request& req, int64_t stored);

// Sets the answer's ETag to the quoted version.
void SetETag(http::ResponseWriter& w, int64_t version);

}  // namespace oxvane::wire
