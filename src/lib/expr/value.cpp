/*
 * Builds, frees, prints and compares the expression language's values. Strings, arrays and maps
 * live in heap objects whose concrete type is known from the value's kind, so the two must always
 * agree. Map sorts its entries and removes duplicate keys, and lookup, printing and comparison all
 * rely on that order. Constants can be taken out of reference counting with MakeImmortal, after
 * which the recorded list owns them until FreeImmortal runs.
 */
#include "lib/expr/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/expr/timefmt.h"
#include "lib/expr/zone.h"

namespace oxvane::expr {

// Binary search, which works because Value::Map stores the entries sorted by key. The pointer
// refers into this object and is good only as long as the object lives; a missing key gives
// nullptr.
const Value* MapObject::Find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const auto& e, std::string_view k) { return e.first < k; });
  if (it == entries.end() || it->first != key) return nullptr;
  return &it->second;
}

Value Value::String(std::string s) {
  auto* o = new StringObject;
  o->text = std::move(s);
  Value v;
  v.kind_ = Kind::kString;
  v.obj_ = o;
  return v;
}

Value Value::Array(std::vector<Value> items) {
  auto* o = new ArrayObject;
  uint32_t d = 0;
  // Depth is one more than that of the deepest element, and 1 for an empty array. It is taken
  // before `items` is moved away.
  for (const Value& i : items) d = std::max(d, i.depth());
  o->depth = d + 1;
  o->items = std::move(items);
  Value v;
  v.kind_ = Kind::kArray;
  v.obj_ = o;
  return v;
}

Value Value::Map(std::vector<std::pair<std::string, Value>> entries) {
  // The sort must be stable: equal keys keep their given order, so the last of a run is the one
  // given last.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of equal keys keep the last: walk back to front and keep first seen.
  std::vector<std::pair<std::string, Value>> unique;
  unique.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // Skips an entry when the next has the same key. From b:1, a:2, b:3 the sort makes a:2, b:1,
    // b:3, and a:2, b:3 remain. The keys compared here have not been moved from yet, as only
    // earlier entries have.
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    unique.push_back(std::move(entries[i]));
  }
  auto* o = new MapObject;
  uint32_t d = 0;
  for (const auto& e : unique) d = std::max(d, e.second.depth());
  o->depth = d + 1;
  o->entries = std::move(unique);
  Value v;
  v.kind_ = Kind::kMap;
  v.obj_ = o;
  return v;
}

// Marks this value's object and all it contains as immortal, adding each to `out`, which then has
// the duty to free them. The early return keeps an object reached twice from being listed, and
// later deleted, twice.
void Value::MakeImmortal(std::vector<std::pair<Kind, const HeapObject*>>& out) const {
  if (!is_heap() || obj_->refs == HeapObject::kImmortal) return;
  obj_->refs = HeapObject::kImmortal;
  out.emplace_back(kind_, obj_);
  if (kind_ == Kind::kArray) {
    for (const Value& i : as_array()) i.MakeImmortal(out);
  } else if (kind_ == Kind::kMap) {
    for (const auto& e : as_map().entries) e.second.MakeImmortal(out);
  }
}

// To be called once no value in use refers to the objects any more; ~Program clears its nodes
// first. The recorded kind picks the concrete type to delete.
void Value::FreeImmortal(const std::vector<std::pair<Kind, const HeapObject*>>& objects) {
  // Children are immortal too, so deleting a container leaves them alone.
  for (const auto& [kind, obj] : objects) {
    switch (kind) {
      case Kind::kString:
        delete static_cast<const StringObject*>(obj);
        break;
      case Kind::kArray:
        delete static_cast<const ArrayObject*>(obj);
        break;
      case Kind::kMap:
        delete static_cast<const MapObject*>(obj);
        break;
      default:
        break;
    }
  }
}

// Deletes the object without looking at its reference count, so the last reference must already be
// gone. The value becomes nil afterwards and no longer claims the deleted object.
void Value::Free() {
  switch (kind_) {
    case Kind::kString:
      delete static_cast<const StringObject*>(obj_);
      break;
    case Kind::kArray:
      delete static_cast<const ArrayObject*>(obj_);
      break;
    case Kind::kMap:
      delete static_cast<const MapObject*>(obj_);
      break;
    default:
      break;
  }
  kind_ = Kind::kNil;
}

const char* TypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::kNil:
      return "nil";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return "float";
    case Kind::kString:
      return "string";
    case Kind::kTime:
      return "time";
    case Kind::kDuration:
      return "duration";
    case Kind::kLocation:
      return "location";
    case Kind::kArray:
      return "array";
    case Kind::kMap:
      return "map";
    case Kind::kFunc:
      return "func";
  }
  return "unknown";
}

void AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Compares equal for both zeros, so the sign bit is needed to tell "-0" from "0".
  if (f == 0) {
    out += std::signbit(f) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits, then Go's %v choice: exponent form when the
  // decimal exponent is below -4 or 6 and more.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  // The digits without the point, with `exp` as the power of ten of the first one: 1234.5 is
  // "1.2345e+03", so "12345" and 3.
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (neg) out += '-';
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = std::abs(exp);
    // The exponent has at least two digits, as in "1e+06".
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return;
  }
  // 0.00025 has digits "25" and exponent -4, so three zeros follow the point.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits, after `exp + 1` of them: "12345" with 3 gives "1234.5".
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
}

// Appends the display form, calling itself for nested values. Strings are written without quotes
// or escapes, so the text cannot be read back unambiguously: an array of "a b" and one of "a" and
// "b" both print as [a b].
void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNil:
      out += "<nil>";
      break;
    case Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Kind::kInt:
      out += std::to_string(v.as_int());
      break;
    case Kind::kUint:
      out += std::to_string(v.as_uint());
      break;
    case Kind::kFloat:
      AppendFloat(out, v.as_float());
      break;
    case Kind::kString:
      out += v.as_string();
      break;
    case Kind::kTime:
      AppendGoTime(out, v.time_seconds(), v.time_nanosecond(), v.time_zone());
      break;
    case Kind::kLocation:
      out += ZoneName(v.time_zone());
      break;
    case Kind::kDuration:
      AppendGoDuration(out, v.duration_nanos());
      break;
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& i : v.as_array()) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, i);
      }
      out += ']';
      break;
    }
    case Kind::kMap: {
      out += "map[";
      bool first = true;
      // Entries are stored in key order, so equal contents print the same however the map was
      // built.
      for (const auto& [k, val] : v.as_map().entries) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValue(out, val);
      }
      out += ']';
      break;
    }
    case Kind::kFunc:
      out += "func ";
      out += v.as_func()->name;
      break;
  }
}

std::string FormatValue(const Value& v) {
  std::string s;
  AppendValue(s, v);
  return s;
}

namespace {

// Numbers compare across int, uint and float by their mathematical value.
bool NumbersEqual(const Value& a, const Value& b) {
  if (a.kind() == Kind::kFloat || b.kind() == Kind::kFloat) {
    auto f = [](const Value& v) {
      switch (v.kind()) {
        case Kind::kInt:
          return static_cast<double>(v.as_int());
        case Kind::kUint:
          return static_cast<double>(v.as_uint());
        default:
          return v.as_float();
      }
    };
    // NaN is unequal to itself here, which also makes arrays and maps holding it unequal to
    // themselves.
    return f(a) == f(b);
  }
  if (a.kind() == b.kind()) return a.as_int() == b.as_int();
  const Value& s = a.kind() == Kind::kInt ? a : b;
  const Value& u = a.kind() == Kind::kInt ? b : a;
  // The sign test comes first because a negative int would wrap in the cast: -1 would match the
  // largest uint.
  return s.as_int() >= 0 && static_cast<uint64_t>(s.as_int()) == u.as_uint();
}

}  // namespace

bool Equal(const Value& a, const Value& b) {
  // Numbers go first, since an int may equal a float or uint although the kinds differ. For the
  // rest, different kinds are simply unequal.
  if (a.is_number() && b.is_number()) return NumbersEqual(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNil:
      return true;
    case Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Kind::kString:
      return a.as_string() == b.as_string();
    case Kind::kTime:
      // The zone is left out, so the same instant in two zones is equal.
      return a.time_seconds() == b.time_seconds() && a.time_nanosecond() == b.time_nanosecond();
    case Kind::kLocation:
      return a.time_zone() == b.time_zone();
    case Kind::kDuration:
      return a.duration_nanos() == b.duration_nanos();
    case Kind::kFunc:
      // Functions are equal only when they are the same object.
      return a.as_func() == b.as_func();
    case Kind::kArray: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!Equal(x[i], y[i])) return false;
      return true;
    }
    case Kind::kMap: {
      const auto& x = a.as_map().entries;
      const auto& y = b.as_map().entries;
      if (x.size() != y.size()) return false;
      // Both sides are sorted with unique keys, so comparing position by position is enough.
      for (size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !Equal(x[i].second, y[i].second)) return false;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace oxvane::expr
