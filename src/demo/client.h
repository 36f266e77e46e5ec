#pragma once

// The demo seeder's API client: every request goes to the base URL plus
// "/api/v1" plus a route, with the bearer token, through an injected HTTP
// client (in the installer the in-process transport of HandlerClient).
//
// Failure rules: an answer of 400 or more is an ApiError, which `Try` and
// `Upload` return and the other calls turn into an abort of the run; a
// transport failure, a request that cannot be built and an answer that is not
// the expected JSON always abort (AbortError, see abort.h).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/status.h"
#include "lib/http/http.h"
#include "lib/httpclient/client.h"
#include "lib/json/json.h"

namespace oxvane::demo {

// The run's error when a call on the main path was answered with an error:
// recognised by `status.Is(kErrApiCall)`, its text is ApiError::Text().
inline const ErrorKind kErrApiCall{"demo: API call failed"};

// An API call answered with a status of 400 or more.
struct ApiError {
  std::string method;
  std::string path;  // the route below "/api/v1"
  int status = 0;
  std::string body;

  // "<method> /api/v1<path> -> HTTP <status>: <body>", the body trimmed of
  // white space and cut to 1500 bytes followed by " ..." when longer.
  std::string Text() const;
  Status ToStatus() const { return Status::Of(kErrApiCall, Text()); }
};

struct RawAnswer {
  int status = 0;
  std::string body;
};

// Text form fields of an upload.
using FormFields = std::map<std::string, std::string>;

class Client {
 public:
  // `http` must outlive the client. Trailing "/" of `base_url` are removed.
  Client(Context ctx, std::string_view base_url, std::string token, httpclient::Client& http);

  // One request as given; the status and the whole body. `body` null: none.
  RawAnswer Raw(std::string_view method, std::string_view route, const std::string* body,
                std::string_view content_type);
  // Raw without body, content type and Authorization header.
  RawAnswer RawNoAuth(std::string_view method, std::string_view route);

  // Sends `body` (null: none) as JSON; on success decodes a non-blank answer
  // into `dest` when given. Returns the ApiError of an error answer.
  std::optional<ApiError> Try(std::string_view method, std::string_view route,
                              const json::Value* body = nullptr, json::Value* dest = nullptr);
  // Try that aborts the run with the ApiError; returns the decoded answer
  // (null for a blank one).
  json::Value Call(std::string_view method, std::string_view route,
                   const json::Value* body = nullptr);
  json::Value Call(std::string_view method, std::string_view route, const json::Value& body) {
    return Call(method, route, &body);
  }
  json::Value Get(std::string_view route) { return Call("GET", route); }
  // The list under `key` of a GET answer: null, missing or empty gives an
  // empty list; anything but a list of objects aborts.
  std::vector<json::Object> ListOf(std::string_view route, std::string_view key);

  // A multipart POST: the text fields, then the part "file" with `file_name`
  // and `bytes`. Returns the ApiError of an error answer.
  std::optional<ApiError> Upload(std::string_view route, const FormFields& fields,
                                 std::string_view file_name, std::string_view bytes,
                                 json::Value* dest = nullptr);
  // Upload that aborts the run with the ApiError; returns the decoded answer.
  json::Value MustUpload(std::string_view route, const FormFields& fields,
                         std::string_view file_name, std::string_view bytes);

  const Context& ctx() const { return ctx_; }

 private:
  RawAnswer Send(std::string_view method, std::string_view route, const std::string* body,
                 std::string_view content_type, bool auth);

  Context ctx_;
  std::string base_;
  std::string token_;
  httpclient::Client& http_;
};

// An HTTP client whose transport serves each request synchronously, on the
// calling thread, on `handler`: the request reaches the handler with the
// remote address "127.0.0.1:0", the URL's host as Host when it has none, and a
// context that ends with the caller's (cancellation and deadline) but carries
// nothing else of the caller's request. The client has no time-out of its own.
// A handler that throws before answering gives a 500 answer, as the server
// would; one that throws after answering in part is a transport failure, so a
// broken answer never passes for a complete one.
std::shared_ptr<httpclient::Client> HandlerClient(http::Handler handler);

}  // namespace oxvane::demo
