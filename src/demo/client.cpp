/*
 * Builds API requests, sends them through an injected HTTP client and turns the answers into JSON
 * values, returned errors or an abort of the run. All requests funnel into Send, which adds the
 * base URL, the "/api/v1" prefix and the headers; Try and Upload reach it through Raw and decode
 * what comes back. Call and MustUpload wrap those two and abort where they return an ApiError.
 * ListOf goes through Get, and so through Call, before it checks the shape of the answer.
 */
#include "demo/client.h"

#include <fmt/format.h>

#include "demo/abort.h"
#include "demo/values.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace oxvane::demo {

namespace {

// A quoted-string parameter of a multipart header: backslashes and double
// quotes escaped, so a file name cannot end the parameter early.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Only the escape is written here; the character itself follows at the end of the loop, so a"b
    // becomes a\"b.
    if (c == '\\' || c == '"') out.push_back('\\');
    // A line break would end the header itself.
    if (c == '\r' || c == '\n') {
      out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string ApiError::Text() const {
  // Trimming comes before the cut, so surrounding white space does not use up the 1500 bytes.
  return fmt::format("{} /api/v1{} -> HTTP {}: {}", method, path, status,
                     Cut(TrimSpace(body), 1500));
}

Client::Client(Context ctx, std::string_view base_url, std::string token, httpclient::Client& http)
    : ctx_(std::move(ctx)), base_(base_url), token_(std::move(token)), http_(http) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

RawAnswer Client::Send(std::string_view method, std::string_view route, const std::string* body,
                       std::string_view content_type, bool auth) {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = base_ + "/api/v1" + std::string(route);
  // An empty token sends no Authorization header at all, even for a call that asks for one.
  if (auth && !token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (!content_type.empty()) req.headers.emplace_back("Content-Type", std::string(content_type));
  if (body != nullptr) req.body = *body;
  Result<httpclient::Response> resp = http_.Do(ctx_, req);
  // Only a request that got no answer ends here. A status such as 404 is an answer and goes back
  // to the caller, which decides what it means.
  if (!resp.ok()) Abortf("{} {}: {}", method, route, resp.status().message());
  return RawAnswer{resp->status, std::move(resp->body)};
}

RawAnswer Client::Raw(std::string_view method, std::string_view route, const std::string* body,
                      std::string_view content_type) {
  return Send(method, route, body, content_type, true);
}

RawAnswer Client::RawNoAuth(std::string_view method, std::string_view route) {
  return Send(method, route, nullptr, "", false);
}

std::optional<ApiError> Client::Try(std::string_view method, std::string_view route,
                                    const json::Value* body, json::Value* dest) {
  RawAnswer a;
  if (body != nullptr) {
    std::string text = json::Write(*body);
    a = Raw(method, route, &text, "application/json");
  } else {
    a = Raw(method, route, nullptr, "");
  }
  // The status is tested before any parsing, because the body of an error answer need not be JSON.
  // Anything below 400 counts as success.
  if (a.status >= 400) {
    return ApiError{std::string(method), std::string(route), a.status, std::move(a.body)};
  }
  // This is a view into a.body, so the body must stay in place until parsing and the error text
  // below are done.
  std::string_view trimmed = TrimSpace(a.body);
  // A blank answer leaves dest as the caller set it; without a dest the body is not parsed, so its
  // form does not matter.
  if (dest != nullptr && !trimmed.empty()) {
    Result<json::Value> v = json::Parse(trimmed);
    if (!v.ok()) {
      Abortf("{} /api/v1{}: response is not valid JSON: {}\n{}", method, route,
             v.status().message(), Cut(trimmed, 500));
    }
    *dest = std::move(*v);
  }
  return std::nullopt;
}

json::Value Client::Call(std::string_view method, std::string_view route, const json::Value* body) {
  json::Value dest;
  // dest starts as null and stays so for a blank answer, which is how the caller tells it from a
  // decoded one.
  if (std::optional<ApiError> err = Try(method, route, body, &dest)) Abort(err->ToStatus());
  return dest;
}

std::vector<json::Object> Client::ListOf(std::string_view route, std::string_view key) {
  json::Value answer = Get(route);
  // A blank answer reaches this point as null, so it aborts here too; only a missing or null key
  // inside an object counts as an empty list.
  if (!answer.is_object()) {
    Abortf("GET /api/v1{}: response is not valid JSON: not an object\n{}", route,
           Cut(json::Write(answer), 500));
  }
  const json::Value* list = answer.get_object().if_contains(key);
  std::vector<json::Object> out;
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) {
    Abortf("GET {}: {} is not a list: cannot read {} as a list of objects", route, Quote(key),
           list->is_object() ? "an object" : json::Write(*list));
  }
  for (const json::Value& e : list->get_array()) {
    // One entry of another kind aborts the whole call, so a caller never receives a shortened
    // list.
    if (!e.is_object()) {
      Abortf("GET {}: {} is not a list: cannot read the entry {} as an object", route, Quote(key),
             json::Write(e));
    }
    out.push_back(e.get_object());
  }
  return out;
}

std::optional<ApiError> Client::Upload(std::string_view route, const FormFields& fields,
                                       std::string_view file_name, std::string_view bytes,
                                       json::Value* dest) {
  // The boundary must not occur inside a field or the file, since it alone marks where a part
  // ends; hence a new UUID for each upload.
  const std::string boundary = "oxvane-demo-" + NewUUID();
  std::string body;
  for (const auto& [name, value] : fields) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary,
                        EscapeQuotes(name));
    body += value;
    body += "\r\n";
  }
  body += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, EscapeQuotes(file_name));
  body.append(bytes);
  // The line break before the closing boundary belongs to the delimiter, so the file's bytes
  // arrive without an extra CR LF.
  body += fmt::format("\r\n--{}--\r\n", boundary);
  RawAnswer a = Raw("POST", route, &body, "multipart/form-data; boundary=" + boundary);
  if (a.status >= 400) return ApiError{"POST", std::string(route), a.status, std::move(a.body)};
  std::string_view trimmed = TrimSpace(a.body);
  if (dest != nullptr && !trimmed.empty()) {
    Result<json::Value> v = json::Parse(trimmed);
    if (!v.ok()) {
      Abortf("POST /api/v1{}: response is not valid JSON: {}", route, v.status().message());
    }
    *dest = std::move(*v);
  }
  return std::nullopt;
}

json::Value Client::MustUpload(std::string_view route, const FormFields& fields,
                               std::string_view file_name, std::string_view bytes) {
  json::Value dest;
  if (std::optional<ApiError> err = Upload(route, fields, file_name, bytes, &dest)) {
    Abort(err->ToStatus());
  }
  return dest;
}

}  // namespace oxvane::demo
