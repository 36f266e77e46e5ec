#pragma once

// The shared reader of JSON request bodies.
//
// A body is the first JSON value of the request (whatever follows it is not
// read) decoded into a fixed record: an object whose keys are looked up by
// field name (exact key first, else a key equal to it when ASCII case is
// ignored; the last such key wins), unknown keys ignored; a body of null leaves
// every field empty. An empty or malformed body, a body that is neither an
// object nor null, or a field of the wrong JSON type is answered 400
// `invalid_body` "request body is not valid JSON"; a body larger than the cap
// 413 `body_too_large`.
//
//   OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, cap));
//   std::string email;
//   std::optional<std::string> role;
//   body.Get("email", &email);
//   body.Get("role", &role);
//   if (!body.ok()) return wire::InvalidBody();

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/http.h"
#include "lib/json/json.h"

namespace oxvane::wire {

inline constexpr std::string_view kInvalidBodyMessage = "request body is not valid JSON";

// Field access to one JSON object (or null) with the decoding rules above.
// Getters leave `out` untouched and return true when the field is absent or
// null; they return false, and clear ok(), when it has the wrong JSON type.
// `std::optional` outputs become nullopt for absent/null, so a handler can
// tell "not given" from "given".
class BodyFields {
 public:
  BodyFields() = default;
  // `value` must be an object or null (ReadJSONBody checks this).
  explicit BodyFields(json::Value value) : value_(std::move(value)) {}

  // The raw value of a field (null included), or nullptr when absent.
  const json::Value* Find(std::string_view key) const;
  // The field is present and not null.
  bool Has(std::string_view key) const;
  const json::Value& value() const { return value_; }
  // No getter has met a field of the wrong type.
  bool ok() const { return ok_; }

  bool Get(std::string_view key, std::string* out) const;
  bool Get(std::string_view key, std::optional<std::string>* out) const;
  bool Get(std::string_view key, bool* out) const;
  bool Get(std::string_view key, std::optional<bool>* out) const;
  // Integers: a JSON number without fraction or exponent that fits.
  bool Get(std::string_view key, int64_t* out) const;
  bool Get(std::string_view key, std::optional<int64_t>* out) const;
  bool Get(std::string_view key, int* out) const;
  bool Get(std::string_view key, std::optional<int>* out) const;
  bool Get(std::string_view key, double* out) const;
  bool Get(std::string_view key, std::optional<double>* out) const;
  // An array of texts (null elements read as "").
  bool Get(std::string_view key, std::vector<std::string>* out) const;
  bool Get(std::string_view key, std::optional<std::vector<std::string>>* out) const;
  // An object of texts (null values read as "").
  bool Get(std::string_view key, std::map<std::string, std::string>* out) const;
  // Any JSON value (absent/null leaves `out` untouched).
  bool Get(std::string_view key, json::Value* out) const;
  bool Get(std::string_view key, std::optional<json::Value>* out) const;
  // A nested record with the same rules; absent/null gives empty fields.
  bool Get(std::string_view key, BodyFields* out) const;

 private:
  template <typename T, typename Conv>
  bool GetWith(std::string_view key, T* out, Conv conv) const;
  template <typename T, typename Conv>
  bool GetOptional(std::string_view key, std::optional<T>* out, Conv conv) const;

  json::Value value_;
  mutable bool ok_ = true;
};

// Reads the body, at most `max_bytes` whatever the Content-Type, and decodes
// its first JSON value. Errors are catalogue errors: 413 `body_too_large`
// "request body exceeds <n> MB" (n = max_bytes in whole MiB) beyond the cap or
// the request's own limit; 400 `invalid_body` for empty, malformed or
// non-object bodies and for read failures.
Result<BodyFields> ReadJSONBody(http::Request& req, size_t max_bytes);

// 400 `invalid_body` "request body is not valid JSON".
Status InvalidBody();

// The longest texts the API stores for what people name things, in code
// points: names and labels (tokens, groups, views, columns, tables, data
// sources, scripts, webhooks, snippets, templates, folders, remote
// connections), e-mail addresses (RFC 5321's limit of an address in a mail
// path) and the addresses of webhook targets and remote instances.
inline constexpr size_t kMaxNameChars = 200;
inline constexpr size_t kMaxEmailChars = 254;
inline constexpr size_t kMaxURLChars = 2048;

// OK, or 400 `invalid_field` "<field> must be at most <max> characters long"
// when `value` has more than `max_chars` code points (an invalid byte counting
// as one).
Status CheckLength(std::string_view field, std::string_view value,
                   size_t max_chars = kMaxNameChars);

}  // namespace oxvane::wire
