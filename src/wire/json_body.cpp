/*
 * Turns a request body into typed fields. ReadJSONBody reads the capped text, parses its first
 * JSON value and hands an object or null to BodyFields. A handler then calls the Get overloads,
 * which look the key up with Find and convert the value, mostly through GetWith or GetOptional and
 * a converter from the anonymous namespace. A value of the wrong type clears ok_, which stays
 * cleared through later successful getters, so a handler may call its getters in a row and test
 * ok() once at the end.
 */
#include "wire/json_body.h"

#include <limits>

#include "lib/base/strings.h"
#include "wire/errors.h"

namespace oxvane::wire {
namespace {

// Like the other converters, this writes `out` only on success; GetWith relies on that to leave
// the caller's value alone after a type failure.
bool ToText(const json::Value& v, std::string* out) {
  if (!v.is_string()) return false;
  *out = std::string(v.get_string());
  return true;
}

bool ToBool(const json::Value& v, bool* out) {
  if (!v.is_bool()) return false;
  *out = v.get_bool();
  return true;
}

bool ToInt64(const json::Value& v, int64_t* out) {
  if (v.is_int64()) {
    *out = v.get_int64();
    return true;
  }
  // A number held as unsigned is accepted up to INT64_MAX, so 18446744073709551615 is refused
  // rather than wrapped to -1.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

bool ToInt(const json::Value& v, int* out) {
  int64_t n;
  if (!ToInt64(v, &n) || n < std::numeric_limits<int>::min() ||
      n > std::numeric_limits<int>::max()) {
    return false;
  }
  *out = static_cast<int>(n);
  return true;
}

// Takes integers as well, so a body may say 2 for 2.0; beyond 2^53 an integer may be rounded.
bool ToDouble(const json::Value& v, double* out) {
  if (v.is_double()) {
    *out = v.get_double();
  } else if (v.is_int64()) {
    *out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    *out = static_cast<double>(v.get_uint64());
  } else {
    return false;
  }
  return true;
}

bool ToTextList(const json::Value& v, std::vector<std::string>* out) {
  if (!v.is_array()) return false;
  // Filled aside and moved out at the end, so a bad element late in the array, as in ["a",1],
  // leaves `out` as it was.
  std::vector<std::string> list;
  list.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.emplace_back(e.get_string());
    } else {
      return false;
    }
  }
  *out = std::move(list);
  return true;
}

bool ToValue(const json::Value& v, json::Value* out) {
  *out = v;
  return true;
}

}  // namespace

const json::Value* BodyFields::Find(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  const auto& obj = value_.get_object();
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  const json::Value* folded = nullptr;
  for (const auto& kv : obj) {
    // There is no early exit, so a later match replaces an earlier one: for `email`,
    // {"eMaiL":"first","EMAIL":"last"} gives "last".
    if (EqualFold(std::string_view(kv.key()), key)) folded = &kv.value();
  }
  return folded;
}

bool BodyFields::Has(std::string_view key) const {
  const json::Value* v = Find(key);
  return v != nullptr && !v->is_null();
}

template <typename T, typename Conv>
bool BodyFields::GetWith(std::string_view key, T* out, Conv conv) const {
  const json::Value* v = Find(key);
  if (v == nullptr || v->is_null()) return true;
  if (conv(*v, out)) return true;
  // ok_ is mutable so that const getters can record the failure even when the caller drops the
  // return value.
  ok_ = false;
  return false;
}

template <typename T, typename Conv>
bool BodyFields::GetOptional(std::string_view key, std::optional<T>* out, Conv conv) const {
  const json::Value* v = Find(key);
  if (v == nullptr || v->is_null()) {
    out->reset();
    return true;
  }
  // Converted into a temporary, so after a wrong type `out` keeps what it held, whereas an absent
  // or null field resets it.
  T tmp{};
  if (!conv(*v, &tmp)) {
    ok_ = false;
    return false;
  }
  *out = std::move(tmp);
  return true;
}

bool BodyFields::Get(std::string_view key, std::string* out) const {
  return GetWith(key, out, ToText);
}
bool BodyFields::Get(std::string_view key, std::optional<std::string>* out) const {
  return GetOptional(key, out, ToText);
}
bool BodyFields::Get(std::string_view key, bool* out) const { return GetWith(key, out, ToBool); }
bool BodyFields::Get(std::string_view key, std::optional<bool>* out) const {
  return GetOptional(key, out, ToBool);
}
bool BodyFields::Get(std::string_view key, int64_t* out) const {
  return GetWith(key, out, ToInt64);
}
bool BodyFields::Get(std::string_view key, std::optional<int64_t>* out) const {
  return GetOptional(key, out, ToInt64);
}
bool BodyFields::Get(std::string_view key, int* out) const { return GetWith(key, out, ToInt); }
bool BodyFields::Get(std::string_view key, std::optional<int>* out) const {
  return GetOptional(key, out, ToInt);
}
bool BodyFields::Get(std::string_view key, double* out) const {
  return GetWith(key, out, ToDouble);
}
bool BodyFields::Get(std::string_view key, std::optional<double>* out) const {
  return GetOptional(key, out, ToDouble);
}
bool BodyFields::Get(std::string_view key, std::vector<std::string>* out) const {
  return GetWith(key, out, ToTextList);
}
bool BodyFields::Get(std::string_view key, std::optional<std::vector<std::string>>* out) const {
  return GetOptional(key, out, ToTextList);
}
bool BodyFields::Get(std::string_view key, std::map<std::string, std::string>* out) const {
  return GetWith(key, out, [](const json::Value& v, std::map<std::string, std::string>* m) {
    if (!v.is_object()) return false;
    std::map<std::string, std::string> tmp;
    for (const auto& kv : v.get_object()) {
      if (kv.value().is_null()) {
        // operator[] alone creates the key with an empty text, so a null value still appears as an
        // entry.
        tmp[std::string(kv.key())];
      } else if (kv.value().is_string()) {
        tmp[std::string(kv.key())] = std::string(kv.value().get_string());
      } else {
        return false;
      }
    }
    *m = std::move(tmp);
    return true;
  });
}
bool BodyFields::Get(std::string_view key, json::Value* out) const {
  return GetWith(key, out, ToValue);
}
bool BodyFields::Get(std::string_view key, std::optional<json::Value>* out) const {
  return GetOptional(key, out, ToValue);
}
// The nested record is a copy with its own ok_. A wrong type found later inside it does not clear
// ok() of this record, so the caller has to test both.
bool BodyFields::Get(std::string_view key, BodyFields* out) const {
  const json::Value* v = Find(key);
  if (v == nullptr || v->is_null()) {
    *out = BodyFields();
    return true;
  }
  if (!v->is_object()) {
    ok_ = false;
    return false;
  }
  *out = BodyFields(*v);
  return true;
}

Status InvalidBody() { return Fail(kInvalidBody, std::string(kInvalidBodyMessage)); }

Status CheckLength(std::string_view field, std::string_view value, size_t max_chars) {
  // A code point takes one to four bytes: only a text in between is counted.
  if (value.size() <= max_chars) return Status();
  // With a limit of 200, 804 bytes hold at least 201 code points and are refused by the division
  // alone; 803 bytes pass it (803 / 4 is 200) and are counted.
  if (value.size() / 4 <= max_chars && CodePointCount(value) <= max_chars) return Status();
  return Fail(kInvalidField,
              fmt::format("{} must be at most {} characters long", field, max_chars));
}

Result<BodyFields> ReadJSONBody(http::Request& req, size_t max_bytes) {
  auto text = req.ReadBody(max_bytes);
  if (!text.ok()) {
    if (text.status().Is(http::kErrBodyTooLarge)) {
      // Integer division: a cap of 2097152 bytes prints as 2 MB. The figure is the caller's cap
      // even when the request's own tighter limit was the one exceeded.
      return Fail(kBodyTooLarge,
                  fmt::format("request body exceeds {} MB", max_bytes / (1024 * 1024)));
    }
    return InvalidBody();
  }
  auto value = json::ParseFirst(*text);
  if (!value.ok()) return InvalidBody();
  // Upholds the precondition of the BodyFields constructor. A null passes and later reads as a
  // record without fields, because Find returns nullptr for it.
  if (!value->is_object() && !value->is_null()) return InvalidBody();
  return BodyFields(std::move(*value));
}

}  // namespace oxvane::wire
