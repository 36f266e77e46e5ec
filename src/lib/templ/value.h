#pragma once

// The values a template computes with. Values read from the render context
// borrow from its JSON (no copies while a render lasts); values the template
// builds own their text or list. Copies are cheap (shared pointers, views).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace oxvane::templ {

struct LoopState;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kList, kDict, kLoop };

  Value() = default;  // null: JSON null and every name that is not defined
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Float(double d);
  static Value String(std::string s, bool safe = false);
  // Text that outlives the render (the context's strings, the template's literals).
  static Value Borrowed(std::string_view s, bool safe = false);
  static Value List(std::vector<Value> items);
  static Value FromJson(const boost::json::value& v);
  static Value Loop(const LoopState* loop);

  // A part of a text that keeps the text alive and keeps its safety.
  Value Substring(size_t pos, size_t len) const {
    Value v = *this;
    v.s_ = s_.substr(pos, len);
    return v;
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_number() const {
    return kind_ == Kind::kInt || kind_ == Kind::kUint || kind_ == Kind::kFloat;
  }
  bool is_sequence() const { return kind_ == Kind::kList; }
  bool safe() const { return safe_; }
  Value MarkSafe() const {
    Value v = *this;
    v.safe_ = true;
    return v;
  }

  bool as_bool() const { return b_; }
  int64_t as_int() const { return i_; }
  uint64_t as_uint() const { return u_; }
  double as_float() const { return d_; }
  std::string_view as_string() const { return s_; }
  const LoopState* as_loop() const { return loop_; }

  // Python-like truth: null, false, 0, "", empty list or dict are false.
  bool Truthy() const;
  // The number as a double (ints, floats, bools); false when not a number.
  bool ToDouble(double* out) const;

  // Lists: the elements; strings are not lists here.
  size_t ListSize() const;
  Value ListAt(size_t i) const;
  // Dicts (JSON objects), in their order.
  size_t DictSize() const;
  std::string_view DictKeyAt(size_t i) const;
  Value DictValueAt(size_t i) const;
  // The value under `key`; null when absent.
  bool DictFind(std::string_view key, Value* out) const;

  // The text a template prints: "" for null, "True"/"False", numbers as
  // Python prints them, lists and dicts as compact JSON.
  std::string ToString() const;
  void AppendTo(std::string* out) const;

  // Elements of a list, characters of a string, keys of a dict; an empty
  // list for anything else.
  std::vector<Value> Iterate() const;
  // Equality as the comparison operators see it: numbers by value, texts by
  // bytes, lists and dicts element by element.
  bool Equals(const Value& other) const;

 private:
  Kind kind_ = Kind::kNull;
  bool safe_ = false;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string_view s_;
  std::shared_ptr<const std::string> owned_s_;
  const boost::json::array* json_list_ = nullptr;
  std::shared_ptr<const std::vector<Value>> owned_list_;
  const boost::json::object* json_dict_ = nullptr;
  const LoopState* loop_ = nullptr;
};

// A double as Python's str() prints it: "2.5", "1.0", "1e+16", "inf".
void AppendPythonFloat(std::string* out, double d);

// HTML escaping of & < > " ' (the last as &#x27;).
void AppendEscaped(std::string* out, std::string_view s);
std::string Escape(std::string_view s);

}  // namespace oxvane::templ
