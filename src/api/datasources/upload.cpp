/*
 * Reads an uploaded file from a multipart form and the JSON text that may come with it.
 * `ReadUpload` gives each known way of failing an answer of its own, and `ParseMetaField` leaves
 * the answer to its caller.
 */
#include "api/datasources/upload.h"

#include <fmt/format.h>

#include "wire/write.h"

namespace oxvane::handlers {

Result<Upload> ReadUpload(http::Request& req, size_t max_bytes, std::string_view extension) {
  // Set before the form is read, or it would cap nothing. It counts the whole body, boundaries and
  // part headers included, so a file of exactly `max_bytes` is already too large.
  req.LimitBody(max_bytes);
  Result<http::MultipartForm> form = http::MultipartForm::Read(req);
  if (!form.ok()) {
    if (form.status().Is(http::kErrBodyTooLarge)) {
      return wire::Fail(wire::kFileTooLarge,
                        fmt::format("the uploaded .{} file exceeds the maximum size of {} bytes",
                                    extension, max_bytes));
    }
    if (form.status().Is(http::kErrTooManyParts)) {
      return wire::Fail(wire::kTooManyParts, form.status().message());
    }
    if (form.status().Is(http::kErrSpoolFull)) {
      return wire::Fail(wire::kStorageFull, form.status().message());
    }
    return wire::Fail(wire::kInvalidBody, "could not parse multipart form");
  }
  Upload up{.form = std::move(*form)};
  up.file = up.form.File("file");
  if (up.file == nullptr) {
    return wire::Fail(wire::kMissingFile, "multipart field \"file\" is required");
  }
  return up;
}

std::optional<wire::BodyFields> ParseMetaField(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Result<json::Value> v = json::Parse(*text);
  // `{}` and `null` pass; `[1]`, `3` and broken text do not.
  if (!v.ok() || !(v->is_object() || v->is_null())) return std::nullopt;
  return wire::BodyFields(std::move(*v));
}

}  // namespace oxvane::handlers
