/*
 * Implements the tagged value that templates compute with: kind_ says which of the other fields is
 * meaningful, and the factories set the two together. FromJson wraps a JSON node without copying
 * its text or children, and the list and dict accessors call it again for each child, so a tree is
 * wrapped only as far as it is read. Printing, iteration and comparison build on those accessors
 * or on the JSON node itself. Anything borrowed, be it a JSON node, text or loop state, must
 * outlive the values that point to it.
 */
#include "lib/templ/value.h"

#include <fmt/format.h>
#include <charconv>
#include <cmath>

#include <boost/json.hpp>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/templ/loop.h"

namespace oxvane::templ {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}

Value Value::Float(double d) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.d_ = d;
  return v;
}

Value Value::String(std::string s, bool safe) {
  Value v;
  v.kind_ = Kind::kString;
  v.safe_ = safe;
  // The text sits in a shared heap string and s_ views that string. Copies of the value share it,
  // so their views stay valid; a plain std::string member would leave a copied view pointing into
  // the source object.
  v.owned_s_ = std::make_shared<const std::string>(std::move(s));
  v.s_ = *v.owned_s_;
  return v;
}

Value Value::Borrowed(std::string_view s, bool safe) {
  Value v;
  v.kind_ = Kind::kString;
  v.safe_ = safe;
  // owned_s_ stays empty, so nothing here keeps the text alive.
  v.s_ = s;
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kList;
  v.owned_list_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

Value Value::Loop(const LoopState* loop) {
  Value v;
  v.kind_ = Kind::kLoop;
  // Only the pointer is kept, so the value reads the loop's current state and must not outlive it.
  v.loop_ = loop;
  return v;
}

Value Value::FromJson(const boost::json::value& j) {
  switch (j.kind()) {
    case boost::json::kind::null:
      return Value();
    case boost::json::kind::bool_:
      return Bool(j.get_bool());
    case boost::json::kind::int64:
      return Int(j.get_int64());
    // Unsigned numbers keep a kind of their own because those above 9223372036854775807 do not fit
    // in i_.
    case boost::json::kind::uint64: {
      Value v;
      v.kind_ = Kind::kUint;
      v.u_ = j.get_uint64();
      return v;
    }
    case boost::json::kind::double_:
      return Float(j.get_double());
    case boost::json::kind::string: {
      const auto& s = j.get_string();
      return Borrowed(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array: {
      Value v;
      v.kind_ = Kind::kList;
      // Points into the JSON document; a list has either this pointer or owned_list_ set, and
      // ListSize and ListAt choose by it.
      v.json_list_ = &j.get_array();
      return v;
    }
    case boost::json::kind::object: {
      Value v;
      v.kind_ = Kind::kDict;
      v.json_dict_ = &j.get_object();
      return v;
    }
  }
  return Value();
}

bool Value::Truthy() const {
  switch (kind_) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return b_;
    case Kind::kInt:
      return i_ != 0;
    case Kind::kUint:
      return u_ != 0;
    case Kind::kFloat:
      return d_ != 0;
    case Kind::kString:
      return !s_.empty();
    case Kind::kList:
      return ListSize() != 0;
    case Kind::kDict:
      return DictSize() != 0;
    case Kind::kLoop:
      return true;
  }
  return false;
}

bool Value::ToDouble(double* out) const {
  switch (kind_) {
    case Kind::kBool:
      *out = b_ ? 1 : 0;
      return true;
    case Kind::kInt:
      *out = static_cast<double>(i_);
      return true;
    case Kind::kUint:
      *out = static_cast<double>(u_);
      return true;
    case Kind::kFloat:
      *out = d_;
      return true;
    default:
      return false;
  }
}

size_t Value::ListSize() const {
  if (kind_ != Kind::kList) return 0;
  // A default-made value never gets here, so when json_list_ is null owned_list_ is set.
  return json_list_ ? json_list_->size() : owned_list_->size();
}

// An index past the end gives null rather than an error. Elements of a JSON list are wrapped anew
// at each call, while those of an owned list are copied, which shares their text.
Value Value::ListAt(size_t i) const {
  if (i >= ListSize()) return Value();
  return json_list_ ? FromJson((*json_list_)[i]) : (*owned_list_)[i];
}

size_t Value::DictSize() const { return kind_ == Kind::kDict ? json_dict_->size() : 0; }

// Checks neither kind nor range, as DictValueAt does not either: call it only on a dict with i
// below DictSize().
std::string_view Value::DictKeyAt(size_t i) const {
  auto key = (json_dict_->begin() + i)->key();
  return std::string_view(key.data(), key.size());
}

Value Value::DictValueAt(size_t i) const { return FromJson((json_dict_->begin() + i)->value()); }

// On false *out is left untouched, so a caller that wants null for a missing key must pass in a
// null value.
bool Value::DictFind(std::string_view key, Value* out) const {
  if (kind_ != Kind::kDict) return false;
  auto it = json_dict_->find(boost::json::string_view(key.data(), key.size()));
  if (it == json_dict_->end()) return false;
  *out = FromJson(it->value());
  return true;
}

void AppendPythonFloat(std::string* out, double d) {
  if (std::isnan(d)) {
    out->append("nan");
    return;
  }
  if (std::isinf(d)) {
    out->append(d < 0 ? "-inf" : "inf");
    return;
  }
  // The shortest digits that read back to d, then Python's layout: fixed
  // notation for decimal exponents from -4 to 15, scientific beyond.
  char buf[64];
  // Scientific form puts exactly one digit before the point, so digits and exponent can be taken
  // apart: 1234.5 gives "1.2345e+03", hence digits "12345" and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is left for it to read.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp);
  if (neg) out->push_back('-');
  if (exp >= -4 && exp < 16) {
    // 0.05 has digits "5" and exp -2, so one zero goes between "0." and the digits.
    if (exp < 0) {
      out->append("0.");
      out->append(static_cast<size_t>(-exp - 1), '0');
      out->append(digits);
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      out->append(digits);
      // 100.0 has digits "1" and exp 2, so two zeros are added, and ".0" keeps it looking like a
      // float.
      out->append(exp + 1 - digits.size(), '0');
      out->append(".0");
    } else {
      // The first exp + 1 digits form the whole part: "12345" with exp 3 splits into "1234" and
      // "5".
      out->append(digits, 0, exp + 1);
      out->push_back('.');
      out->append(digits, exp + 1);
    }
    return;
  }
  out->push_back(digits[0]);
  if (digits.size() > 1) {
    out->push_back('.');
    out->append(digits, 1);
  }
  // The exponent has at least two digits, as in "1.5e-07"; the sign is written separately, so the
  // number itself is passed as positive.
  out->append(fmt::format("e{}{:02}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp));
}

void Value::AppendTo(std::string* out) const {
  switch (kind_) {
    case Kind::kNull:
    case Kind::kLoop:
      return;
    case Kind::kBool:
      out->append(b_ ? "True" : "False");
      return;
    case Kind::kInt:
      out->append(std::to_string(i_));
      return;
    case Kind::kUint:
      out->append(std::to_string(u_));
      return;
    case Kind::kFloat:
      AppendPythonFloat(out, d_);
      return;
    case Kind::kString:
      out->append(s_);
      return;
    case Kind::kList:
      if (json_list_) {
        json::WriteTo(out, *json_list_);
        return;
      }
      out->push_back('[');
      for (size_t i = 0; i < owned_list_->size(); ++i) {
        if (i) out->push_back(',');
        // Inside a list, strings, null and bools need their JSON forms, whereas AppendTo on the
        // element itself would print bare text, nothing or "True". Numbers and nested lists or
        // dicts can use AppendTo as it is.
        const Value& e = (*owned_list_)[i];
        if (e.is_string()) {
          json::AppendString(out, e.as_string());
        } else if (e.is_null()) {
          out->append("null");
        } else if (e.kind() == Kind::kBool) {
          out->append(e.as_bool() ? "true" : "false");
        } else {
          e.AppendTo(out);
        }
      }
      out->push_back(']');
      return;
    case Kind::kDict:
      json::WriteTo(out, *json_dict_);
      return;
  }
}

std::string Value::ToString() const {
  std::string s;
  AppendTo(&s);
  return s;
}

std::vector<Value> Value::Iterate() const {
  std::vector<Value> items;
  switch (kind_) {
    case Kind::kList: {
      size_t n = ListSize();
      items.reserve(n);
      for (size_t i = 0; i < n; ++i) items.push_back(ListAt(i));
      break;
    }
    case Kind::kDict: {
      size_t n = DictSize();
      items.reserve(n);
      // Keys borrow from the JSON object, so they live as long as the document, not the returned
      // vector.
      for (size_t i = 0; i < n; ++i) items.push_back(Borrowed(DictKeyAt(i)));
      break;
    }
    case Kind::kString: {
      for (size_t i = 0; i < s_.size();) {
        size_t len = 1;
        DecodeRune(s_, i, &len);
        // Substring copies the value, so each character shares ownership of an owned text and
        // inherits the safe flag.
        items.push_back(Substring(i, len));
        i += len;
      }
      break;
    }
    default:
      break;
  }
  return items;
}

bool Value::Equals(const Value& o) const {
  // Bools count as numbers here, so true equals 1 and 1.0. Two ints or two uints are compared
  // exactly; other mixes go through double.
  if (is_number() || kind_ == Kind::kBool) {
    if (!(o.is_number() || o.kind_ == Kind::kBool)) return false;
    if (kind_ == Kind::kInt && o.kind_ == Kind::kInt) return i_ == o.i_;
    if (kind_ == Kind::kUint && o.kind_ == Kind::kUint) return u_ == o.u_;
    double a = 0, b = 0;
    ToDouble(&a);
    o.ToDouble(&b);
    return a == b;
  }
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kNull:
      return true;
    case Kind::kString:
      return s_ == o.s_;
    case Kind::kList: {
      size_t n = ListSize();
      if (n != o.ListSize()) return false;
      // Going through ListAt lets a list built by the template equal one read from JSON.
      for (size_t i = 0; i < n; ++i)
        if (!ListAt(i).Equals(o.ListAt(i))) return false;
      return true;
    }
    case Kind::kDict:
      return *json_dict_ == *o.json_dict_;
    case Kind::kLoop:
      // Loops are equal only when they are the same object.
      return loop_ == o.loop_;
    default:
      return false;
  }
}

// Escapes in one pass and does not recognise existing entities: "&lt;" comes out as "&amp;lt;". It
// takes plain text and knows nothing of a value's safe flag, so the caller has to test that first.
void AppendEscaped(std::string* out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      case '"':
        out->append("&quot;");
        break;
      case '\'':
        out->append("&#x27;");
        break;
      default:
        out->push_back(c);
    }
  }
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(&out, s);
  return out;
}

}  // namespace oxvane::templ
