/*
 * Builds JSON answers and sends them: WriteError wraps code and message with ErrorBody and hands
 * the result to WriteJSON, which does the sending.
 */
#include "httpx/write.h"

namespace oxvane::httpx {

void WriteJSON(http::ResponseWriter& w, int status, const json::Value& value) {
  // Header, status and body follow in this order, and the text is completed first so that it goes
  // out in one Write.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string text;
  json::WriteTo(&text, value);
  text.push_back('\n');
  w.Write(text);
}

json::Value ErrorBody(std::string_view code, std::string_view message) {
  json::Object err;
  err["code"] = code;
  err["message"] = message;
  json::Object body;
  body["error"] = std::move(err);
  return body;
}

void WriteError(http::ResponseWriter& w, int status, std::string_view code,
                std::string_view message) {
  WriteJSON(w, status, ErrorBody(code, message));
}

json::Value OptionalText(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return json::Value(*v);
}

}  // namespace oxvane::httpx
