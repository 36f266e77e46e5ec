/*
 * Hands a request to the endpoint module that matches its method and path, and writes the module's
 * reply as the HTTP answer. The request goes in as one JSON text. The reply is read twice: decoded
 * for its status, type and headers, and scanned as raw text so that its "body" member goes out
 * unchanged. Every check of the reply comes before the first write to the response, so a bad reply
 * can still be turned into an error.
 */
#include "api/automation/endpoint_module_handler.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/describe.hpp>

#include "auth/context.h"
#include "lib/base/strings.h"
#include "lib/crypto/base64.h"
#include "lib/json/json.h"
#include "lib/json/record.h"
#include "scripting/http_answer.h"
#include "wire/errors.h"
#include "wire/json_body.h"

namespace oxvane::handlers {
namespace {

// What a module's "handle" receives.
struct ModuleRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;
  std::string body;
};
// The names listed here become the JSON keys, so a member left out would not reach the module.
BOOST_DESCRIBE_STRUCT(ModuleRequest, (), (method, path, params, query, headers, body))

constexpr const char* kNotAnAnswer = "module did not return {status, body}";

// --- the raw text of the answer's "body", which goes out as the module wrote it

void SkipSpace(std::string_view s, size_t* i) {
  while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t' || s[*i] == '\n' || s[*i] == '\r')) ++*i;
}

// Past one value of an already validated JSON text.
void SkipValue(std::string_view s, size_t* i) {
  if (*i >= s.size()) return;
  if (s[*i] == '"') {
    // A backslash also skips the character after it, so an escaped quote does not end the string.
    for (++*i; *i < s.size() && s[*i] != '"'; ++*i) {
      if (s[*i] == '\\') ++*i;
    }
    ++*i;
    return;
  }
  if (s[*i] == '{' || s[*i] == '[') {
    // Both kinds of bracket share one counter, which is enough because validated text nests them
    // properly. For {"a":[1]} the depth goes 1, 2, 1, 0 and the scan stops after the last brace.
    int depth = 0;
    for (; *i < s.size(); ++*i) {
      const char c = s[*i];
      if (c == '"') {
        // Strings are skipped whole so that brackets inside them are not counted. The step back
        // makes up for the increment of the loop.
        SkipValue(s, i);
        --*i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++*i;
        return;
      }
    }
    return;
  }
  // Numbers, true, false and null have no closing mark, so they end at the next separator, bracket
  // or space.
  while (*i < s.size() && s[*i] != ',' && s[*i] != '}' && s[*i] != ']' && s[*i] != ' ' &&
         s[*i] != '\t' && s[*i] != '\n' && s[*i] != '\r') {
    ++*i;
  }
}

// The text of the top-level member "body" of a validated JSON object, matched
// as the decoder matches keys (exactly, else the last one equal without regard
// to case); nullopt when there is none.
std::optional<std::string_view> RawBody(std::string_view s) {
  size_t i = 0;
  SkipSpace(s, &i);
  // A reply of `null` ends here and has no body.
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> exact, folded;
  for (;;) {
    SkipSpace(s, &i);
    if (i >= s.size() || s[i] != '"') break;
    const size_t key_start = i;
    SkipValue(s, &i);
    Result<json::Value> key = json::Parse(s.substr(key_start, i - key_start));
    SkipSpace(s, &i);
    ++i;  // ':'
    SkipSpace(s, &i);
    const size_t value_start = i;
    SkipValue(s, &i);
    const std::string_view value = s.substr(value_start, i - value_start);
    if (key.ok() && key->is_string()) {
      const std::string_view k(key->get_string().data(), key->get_string().size());
      // For {"Body":1,"body":2,"BODY":3} exact holds 2 and folded ends at 3, so 2 is returned.
      // Without the middle member the result would be 3.
      if (k == "body" && !exact) exact = value;
      if (EqualFold(k, "body")) folded = value;
    }
    SkipSpace(s, &i);
    if (i >= s.size() || s[i] != ',') break;
    ++i;
  }
  return exact ? exact : folded;
}

// --- the request

Status BodyTooLarge() {
  // Shifting the byte limit right by 20 bits gives whole MiB for the message; 1048576 bytes would
  // give 1.
  return wire::Fail(wire::kBodyTooLarge,
                    fmt::format("request body exceeds {} MiB", kMaxEndpointModuleBody >> 20));
}

// Reads in pieces of up to 16 KiB and checks the total after each, so at most one piece beyond the
// limit is held in memory.
Result<std::string> ReadBody(http::Request& req) {
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    Result<size_t> got = req.ReadSome(buf, sizeof buf);
    if (!got.ok()) {
      // A limit enforced by the request itself gets the same answer as the one counted here.
      if (got.status().Is(http::kErrBodyTooLarge)) return BodyTooLarge();
      return wire::Fail(wire::kInvalidBody, "could not read request body");
    }
    if (*got == 0) break;
    body.append(buf, *got);
    if (body.size() > kMaxEndpointModuleBody) return BodyTooLarge();
  }
  // A module is handed text; bytes that are not UTF-8 would have to be altered.
  if (!IsValidUTF8(body)) return wire::Fail(wire::kInvalidBody, "request body is not valid UTF-8");
  return body;
}

Result<std::string> ModuleInput(http::Request& req, std::string path,
                                std::map<std::string, std::string> params) {
  // Refuses by the declared length before anything is read. ReadBody still counts the bytes that
  // actually arrive.
  if (req.content_length() > static_cast<int64_t>(kMaxEndpointModuleBody)) return BodyTooLarge();
  ModuleRequest mr{.method = req.method, .path = std::move(path), .params = std::move(params)};
  for (const auto& [k, v] : scripting::FirstQueryValues(req.raw_query)) {
    mr.query.emplace(std::string(k), std::string(v.as_string()));
  }
  for (const auto& [name, v] : req.headers.fields()) {
    // Compared in canonical form, so the spelling of the name does not matter. If two fields end
    // up with the same key, emplace keeps the first.
    std::string key = scripting::CanonicalHeaderKey(name);
    if (key != "Host") mr.headers.emplace(std::move(key), v);
  }
  OX_ASSIGN_OR_RETURN(mr.body, ReadBody(req));
  return json::Write(mr);
}

// --- the answer

struct ModuleAnswer {
  int64_t status = 0;
  // A view into the module's output, so that string has to outlive this struct, as it does in
  // Dispatch.
  std::optional<std::string_view> body;  // raw JSON text
  std::string content_type;
  std::map<std::string, std::string> headers;
  std::string body_base64;
};

Result<ModuleAnswer> DecodeAnswer(std::string_view output) {
  Result<json::Value> doc = json::Parse(output);
  // `null` is accepted like an empty object: all fields keep their defaults, and Dispatch answers
  // 200 without a body.
  if (!doc.ok() || !(doc->is_object() || doc->is_null())) {
    return wire::Fail(wire::kInvalidModuleResponse, kNotAnAnswer);
  }
  const wire::BodyFields f(std::move(*doc));
  ModuleAnswer a;
  // A missing key leaves the default in place, while a value of the wrong type makes the whole
  // reply invalid.
  if (!f.Get("status", &a.status) || !f.Get("content_type", &a.content_type) ||
      !f.Get("headers", &a.headers) || !f.Get("body_base64", &a.body_base64)) {
    return wire::Fail(wire::kInvalidModuleResponse, kNotAnAnswer);
  }
  // Taken from the raw text and not from the parsed document, so spacing, key order and the
  // spelling of numbers stay as the module wrote them.
  a.body = RawBody(output);
  return a;
}

void SetModuleHeaders(http::ResponseWriter& w, const std::map<std::string, std::string>& headers,
                      int status) {
  for (const auto& [name, v] : headers) {
    std::string key = scripting::CanonicalHeaderKey(name);
    // A header the module may not set is dropped silently; the rest of the answer still goes out.
    if (scripting::ScriptMaySetHeader(key, v, status)) w.Header().Set(key, v);
  }
}

}  // namespace

Status EndpointModuleHandler::Dispatch(http::Request& req, http::ResponseWriter& w) {
  std::string path = "/" + req.Param("*");
  std::optional<endpointmodule::MatchResult> m = d_.registry.Match(req.method, path);
  if (!m) {
    return wire::Fail(wire::kEndpointModuleNotFound, "no endpoint module matches this method/path");
  }
  OX_ASSIGN_OR_RETURN(std::string input, ModuleInput(req, std::move(path), std::move(m->params)));
  Result<std::string> output = m->module->Call(req.ctx, input, auth::UserFromContext(req));
  if (!output.ok()) return wire::Fail(wire::kModuleCallFailed, output.status().message());
  OX_ASSIGN_OR_RETURN(ModuleAnswer a, DecodeAnswer(*output));
  // A status that is missing or 0 means 200.
  if (a.status == 0) a.status = 200;
  // Checked before the cast, so only an accepted status is narrowed to int.
  if (!scripting::ScriptMayAnswerStatus(a.status)) {
    return wire::Fail(wire::kInvalidModuleResponse,
                      fmt::format("module returned invalid status {}", a.status));
  }
  const int status = static_cast<int>(a.status);
  // If the module sends both, "body_base64" wins and "body" is ignored.
  if (!a.body_base64.empty()) {
    Result<std::string> bytes = crypto::Base64Decode(a.body_base64);
    if (!bytes.ok()) {
      return wire::Fail(wire::kInvalidModuleResponse, "module returned invalid base64 body");
    }
    SetModuleHeaders(w, a.headers, status);
    // Set after the module's headers, so "content_type" or the default replaces any Content-Type
    // given among them.
    w.Header().Set("Content-Type",
                   a.content_type.empty() ? "application/octet-stream" : a.content_type);
    // Runs once the module's headers are in place, so none of them is applied after it, and before
    // WriteHeader, while headers can still change.
    scripting::SandboxDocumentAnswer(w);
    w.WriteHeader(status);
    w.Write(*bytes);
    return Status();
  }
  SetModuleHeaders(w, a.headers, status);
  w.Header().Set("Content-Type", a.content_type.empty() ? "application/json" : a.content_type);
  scripting::SandboxDocumentAnswer(w);
  w.WriteHeader(status);
  // Without a "body" member nothing is written after the header. A "body" of null is written as
  // the text null, and a string goes out with its quotes.
  if (a.body) w.Write(*a.body);
  return Status();
}

}  // namespace oxvane::handlers
