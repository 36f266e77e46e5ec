#pragma once

// The one way handlers write JSON answers and API errors.

#include <optional>
#include <string>
#include <string_view>

#include "lib/http/http.h"
#include "lib/json/json.h"

namespace oxvane::httpx {

// Content-Type exactly "application/json" (replacing an earlier value), the
// status, then the canonical JSON text of `value` and one line feed.
void WriteJSON(http::ResponseWriter& w, int status, const json::Value& value);

// The error body {"error":{"code":code,"message":message}} through WriteJSON.
void WriteError(http::ResponseWriter& w, int status, std::string_view code,
                std::string_view message);

// The text, or JSON null when absent: the form of every optional text field of
// an answer.
json::Value OptionalText(const std::optional<std::string>& v);

// {"error":{"code":code,"message":message}} as a JSON value, for writers that
// cannot use WriteError.
json::Value ErrorBody(std::string_view code, std::string_view message);

}  // namespace oxvane::httpx
