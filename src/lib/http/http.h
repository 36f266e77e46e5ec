#pragma once

// Request, response writer and handler types shared by the server, the router,
// the middleware and every handler. A handler is a plain function of request and
// writer, so it can be tested without sockets (see lib/http/testing.h).

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace oxvane::http {

// Reading a body past the limit set on the request fails with this error.
inline const ErrorKind kErrBodyTooLarge{"http: request body too large"};

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  // First value of `name`, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // Room for `n` fields without growing again.
  void Reserve(size_t n) { fields_.reserve(n); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Where a request body comes from: the connection, or memory in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `n` bytes into `buf`; 0 means the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

std::unique_ptr<BodySource> StringBody(std::string body);

class Request {
 public:
  std::string method;     // as received ("GET", "PATCH", ...)
  std::string target;     // the raw request-target
  std::string raw_path;   // path part of the target, not decoded
  std::string path;       // percent-decoded path
  std::string raw_query;  // after "?", not decoded; "" when none
  Headers headers;
  std::string remote_addr;              // "ip:port" of the peer
  Context ctx = Context::Background();  // ends when the request is done

  // Path parameters set by the router ("id", "tableId", "*").
  std::map<std::string, std::string> params;
  std::string Param(std::string_view name) const;

  // First value of query parameter `name` (decoded), or "".
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;

  // Value of the first cookie `name` in the Cookie header, if any.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Removes every cookie `name` from the Cookie header.
  void RemoveCookie(std::string_view name);

  // Body. The limit applies to everything read through ReadBody/ReadSome after
  // it is set; reading more fails with kErrBodyTooLarge. Lowering is allowed,
  // raising past an earlier limit is not. `content_length` is -1 when unknown.
  void SetBody(std::unique_ptr<BodySource> body, int64_t content_length);
  void LimitBody(size_t max_bytes);
  std::optional<size_t> body_limit() const { return body_limit_; }
  int64_t content_length() const { return content_length_; }
  // Reads the whole (rest of the) body, at most `max_bytes` (and the request's limit).
  Result<std::string> ReadBody(size_t max_bytes);
  // Reads up to `n` bytes; 0 at the end.
  Result<size_t> ReadSome(char* buf, size_t n);

  // Request-scoped values of other modules (the caller, the error scope, ...),
  // one per type.
  template <typename T>
  void SetValue(std::shared_ptr<T> v) {
    const std::type_index key(typeid(T));
    for (auto& [k, held] : values_) {
      if (k == key) {
        held = std::move(v);
        return;
      }
    }
    values_.emplace_back(key, std::move(v));
  }
  template <typename T>
  std::shared_ptr<T> GetValue() const {
    const std::type_index key(typeid(T));
    for (const auto& [k, held] : values_) {
      if (k == key) return std::static_pointer_cast<T>(held);
    }
    return nullptr;
  }

 private:
  std::unique_ptr<BodySource> body_;
  int64_t content_length_ = 0;
  std::optional<size_t> body_limit_;
  size_t body_read_ = 0;
  // Bytes that may still be read under the limit; nullopt without a limit.
  std::optional<size_t> limit_left_;
  // A request carries a handful: looked through in place, held inline.
  boost::container::small_vector<std::pair<std::type_index, std::shared_ptr<void>>, 8> values_;
};

// The answer being written. Header() may be changed until the first WriteHeader
// or Write; Write without WriteHeader sends status 200. Writers may be wrapped by
// middleware (error scrubbing, recording).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status line and headers (at most once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // Writes `data` as Write does; a writer may keep the text itself instead of
  // copying it (a whole answer written at once).
  virtual void WriteOwned(std::string data) { Write(data); }
  // Pushes what was written so far to the client (streaming answers).
  virtual void Flush() {}
  // The status sent, or 0 before WriteHeader.
  virtual int Status() const = 0;
};

// Thrown by a handler whose answer has already gone out in part and cannot be
// completed (a streamed download whose next read failed): the server logs the
// text and drops the connection without ending the answer, so the client sees a
// broken transfer instead of a complete-looking short one.
class AbortResponse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler)>;

// Reason phrase for a status code ("Not Found").
std::string_view StatusText(int status);

// The address a request comes from: the peer's IP (remote_addr without its
// port), or, when `trust_proxy_headers` is set, the last entry of the last
// X-Forwarded-For line, the one the trusted proxy appended (every entry before
// it may be the client's own writing).
std::string ClientAddress(const Request& req, bool trust_proxy_headers);

// The IP part of an "ip:port" or "[ip6]:port" text; the text itself when it
// is of neither form.
std::string_view HostOfAddress(std::string_view addr);

// Percent-decoding of a path ("%2F" stays decoded as "/"); nullopt when malformed.
std::optional<std::string> PathUnescape(std::string_view s);
// Query-string decoding ("+" is a blank); nullopt when malformed.
std::optional<std::string> QueryUnescape(std::string_view s);
std::string QueryEscape(std::string_view s);
// Path escaping as Go's URL.EscapedPath does it: unreserved characters and
// "$&+,/:;=@" stay, everything else is percent-encoded.
std::string PathEscape(std::string_view s);

}  // namespace oxvane::http
