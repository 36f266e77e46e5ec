/*
 * Turns values and failures into JSON answers. Output goes through WriteJSONText, which sets the
 * content type, status and closing line feed; WriteFailure first picks status and code from the
 * Status, then hands them to WriteError.
 */
#include "wire/write.h"

#include <utility>

namespace oxvane::wire {
namespace {

// Holds views only, so both texts must outlive the json::Write call in ErrorText, which returns a
// string of its own.
struct ErrorDetail {
  std::string_view code;
  std::string_view message;
};
// The order listed here is the key order in the answer: code, then message.
BOOST_DESCRIBE_STRUCT(ErrorDetail, (), (code, message))

struct ErrorAnswer {
  ErrorDetail error;
};
BOOST_DESCRIBE_STRUCT(ErrorAnswer, (), (error))

}  // namespace

void WriteJSONText(http::ResponseWriter& w, int status, std::string text) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  text.push_back('\n');
  w.WriteOwned(std::move(text));
}

void WriteJSON(http::ResponseWriter& w, int status, const json::Value& value) {
  std::string text;
  json::WriteTo(&text, value);
  WriteJSONText(w, status, std::move(text));
}

void WriteError(http::ResponseWriter& w, int status, std::string_view code,
                std::string_view message) {
  WriteJSONText(w, status, ErrorText(code, message));
}

std::string ErrorText(std::string_view code, std::string_view message) {
  return json::Write(ErrorAnswer{ErrorDetail{code, message}});
}

void WriteError(http::ResponseWriter& w, const ApiError& e, std::string_view message) {
  WriteError(w, e.status(), e.code(), message);
}

void WriteFailure(http::ResponseWriter& w, const Status& st) {
  if (st.ok()) return;
  if (const ApiError* e = ApiError::From(st.kind())) {
    // A status the entry does not allow gives way to its usual one: a not_found failed with 500
    // answers 404.
    int status = e->Allows(st.detail()) ? st.detail() : e->status();
    return WriteError(w, status, e->code(), st.message());
  }
  WriteError(w, kInternalError, st.message());
}

}  // namespace oxvane::wire
