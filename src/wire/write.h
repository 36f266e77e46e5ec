#pragma once

// The one way handlers write JSON answers and API errors.

#include <string>
#include <string_view>

#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/json/record.h"
#include "wire/errors.h"

namespace oxvane::wire {

// Content-Type exactly "application/json" (replacing an earlier value), the
// status, then the canonical JSON text of `value` and one line feed.
void WriteJSON(http::ResponseWriter& w, int status, const json::Value& value);

// The same for an answer record: its keys in the struct's declared order.
void WriteJSONText(http::ResponseWriter& w, int status, std::string text);
template <json::Record T>
void WriteJSON(http::ResponseWriter& w, int status, const T& answer) {
  WriteJSONText(w, status, json::Write(answer));
}

// WriteJSON of an answer record, returning OK: the last line of a handler
// method, `return wire::Reply(w, 200, answer);`.
template <json::Record T>
Status Reply(http::ResponseWriter& w, int status, const T& answer) {
  WriteJSON(w, status, answer);
  return Status();
}

// 204 without a body, returning OK.
inline Status NoContent(http::ResponseWriter& w) {
  w.WriteHeader(204);
  return Status();
}

// The error body {"error":{"code":code,"message":message}} through WriteJSON.
void WriteError(http::ResponseWriter& w, int status, std::string_view code,
                std::string_view message);
// The same body as compact JSON text without the line feed, for an answer
// whose framing the caller sets itself.
std::string ErrorText(std::string_view code, std::string_view message);
// The error answer of catalogue entry `e` at its usual status.
void WriteError(http::ResponseWriter& w, const ApiError& e, std::string_view message);

// The edge of every handler: the answer for a failed Status. A catalogue error
// (Fail) answers with its status, code and message; any other error is a bug
// of the handler's failure mapping and answers 500 `internal_error` with its
// text. An OK status writes nothing.
void WriteFailure(http::ResponseWriter& w, const Status& st);

// {"status":"ok"}, the answer of sign-out and of most deletions.
struct OKAnswer {
  std::string status = "ok";
};
BOOST_DESCRIBE_STRUCT(OKAnswer, (), (status))

}  // namespace oxvane::wire
