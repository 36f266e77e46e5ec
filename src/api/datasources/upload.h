#pragma once

// The file upload of the SQL and CSV import routes: a multipart form whose
// part "file" holds the file, read under a size limit of its own (multipart
// bodies pass the general body limit uncapped). Large files are spooled to
// one temporary file that disappears with the form.

#include <cstddef>
#include <optional>
#include <string_view>

#include "lib/http/http.h"
#include "lib/http/multipart.h"
#include "wire/json_body.h"

namespace oxvane::handlers {

// The default upload limit of the SQL and CSV imports.
inline constexpr size_t kDefaultMaxUploadBytes = size_t{200} << 20;

struct Upload {
  http::MultipartForm form;
  const http::FormFile* file = nullptr;  // owned by `form`
};

// Reads the form of `req` with at most `max_bytes` of body. Errors: 413
// `file_too_large` "the uploaded .<extension> file exceeds the maximum size of
// <max_bytes> bytes", 413 `too_many_parts`, 400 `invalid_body` "could not parse
// multipart form", 400 `missing_file` "multipart field \"file\" is required".
Result<Upload> ReadUpload(http::Request& req, size_t max_bytes, std::string_view extension);

// The JSON text of the form field "meta" read with the request-body rules; a
// missing field counts as empty text, so it is not valid JSON either. nullopt:
// not JSON, or neither an object nor null.
std::optional<wire::BodyFields> ParseMetaField(const std::optional<std::string>& text);

}  // namespace oxvane::handlers
