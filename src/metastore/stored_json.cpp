/*
 * Converts between JSON texts and lists or maps of strings, and reads optional text and flag
 * members from parsed objects. The readers handle null before they check the type, so null is
 * never reported as a type error. KindName supplies the type word for the error messages, and both
 * member readers find their value through FindMemberFold.
 */
#include "metastore/stored_json.h"

#include "lib/base/strings.h"

namespace oxvane::metastore {
namespace {

// The three number kinds of Boost.JSON share one word, so 1 and 1.5 are both reported as "number".
std::string_view KindName(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

}  // namespace

std::string EncodeStringList(std::span<const std::string> items) {
  json::Array arr;
  arr.reserve(items.size());
  for (const std::string& s : items) arr.emplace_back(s);
  return json::Write(arr);
}

Result<std::optional<std::vector<std::string>>> DecodeStringList(std::string_view text) {
  OX_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  // Null and an empty list stay distinct: null gives std::nullopt, [] an engaged empty vector.
  if (v.is_null()) return std::optional<std::vector<std::string>>();
  if (!v.is_array()) return Errorf("cannot read JSON {} as a list of texts", KindName(v));
  std::vector<std::string> out;
  out.reserve(v.get_array().size());
  for (const json::Value& e : v.get_array()) {
    if (e.is_null()) {
      // A null element keeps its place: ["a",null,"b"] gives three entries, the middle one empty.
      out.emplace_back();
    } else if (e.is_string()) {
      out.emplace_back(e.get_string());
    } else {
      // One wrong element fails the whole list, and the entries gathered so far are dropped.
      return Errorf("cannot read JSON {} as a text in a list", KindName(e));
    }
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

std::string EncodeStringMap(const std::map<std::string, std::string>& items) {
  json::Object obj;
  obj.reserve(items.size());
  for (const auto& [k, v] : items) obj[k] = v;
  return json::Write(obj);
}

Result<std::optional<std::map<std::string, std::string>>> DecodeStringMap(std::string_view text) {
  OX_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (v.is_null()) return std::optional<std::map<std::string, std::string>>();
  if (!v.is_object()) return Errorf("cannot read JSON {} as a map of texts", KindName(v));
  std::map<std::string, std::string> out;
  for (const auto& kv : v.get_object()) {
    // Keys are taken exactly as stored, without case folding, so "A" and "a" remain two entries.
    std::string key(kv.key());
    if (kv.value().is_null()) {
      out[key] = "";
    } else if (kv.value().is_string()) {
      out[key] = std::string(kv.value().get_string());
    } else {
      return Errorf("cannot read JSON {} as the text of member {}", KindName(kv.value()),
                    Quote(key));
    }
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

const json::Value* FindMemberFold(const json::Object& obj, std::string_view key) {
  // The exact match has to come before the scan: in {"Name":1,"name":2} the key "name" finds 2,
  // although the scan alone would stop at "Name". The returned pointer refers into `obj` and must
  // not outlive it.
  if (const json::Value* exact = obj.if_contains(boost::json::string_view(key.data(), key.size())))
    return exact;
  for (const auto& kv : obj) {
    if (EqualFold(std::string_view(kv.key()), key)) return &kv.value();
  }
  return nullptr;
}

// A wrong type also leaves `out` untouched, so a default set before the call survives unless a
// text is found.
Status ReadStringMember(const json::Object& obj, std::string_view key, std::string* out) {
  const json::Value* v = FindMemberFold(obj, key);
  if (v == nullptr || v->is_null()) return Status();
  if (!v->is_string()) return Errorf("cannot read JSON {} as the text {}", KindName(*v), key);
  *out = std::string(v->get_string());
  return Status();
}

Status ReadBoolMember(const json::Object& obj, std::string_view key, bool* out) {
  const json::Value* v = FindMemberFold(obj, key);
  if (v == nullptr || v->is_null()) return Status();
  // Nothing is converted: the number 1 or the text "true" fails here instead of counting as a
  // flag.
  if (!v->is_bool()) return Errorf("cannot read JSON {} as the flag {}", KindName(*v), key);
  *out = v->get_bool();
  return Status();
}

}  // namespace oxvane::metastore
