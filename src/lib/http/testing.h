#pragma once

// Helpers for unit tests of handlers and middleware: requests filled the way
// the server fills them, and the in-memory response writer of recorder.h.

#include <string>
#include <string_view>

#include "lib/http/http.h"
#include "lib/http/recorder.h"

namespace oxvane::http {

// A request for `target` (origin-form, e.g. "/api/v1/x?y=1") with raw_path,
// path, raw_query, headers, a Host of "example.com" unless `headers` has one,
// remote_addr "192.0.2.1:1234", a cancellable ctx and `body` with its length.
Request MakeRequest(std::string_view method, std::string_view target, std::string body = {},
                    Headers headers = {});

}  // namespace oxvane::http
