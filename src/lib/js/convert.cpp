/*
 * Converts script values to JSON values and back. On the way out, ValueToPlain settles primitives
 * itself and hands objects to ObjectToPlain, which calls it again for each element or property one
 * level deeper; the first error ends the whole conversion. Reading an object can run script code
 * and trigger garbage collection, so engine values held across such calls are rooted. On the way
 * in, scalars are set directly, while arrays and objects pass through JSON text.
 */
#include "lib/js/convert.h"

#include <cmath>
#include <string>

#include <js/Array.h>
#include <js/BigInt.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <jsfriendapi.h>

#include "lib/js/js.h"
#include "lib/json/json.h"

namespace oxvane::js {
namespace {

// 2^63 is exact as a double, while the largest int64_t is not, so the upper bound is tested with a
// strict less-than.
constexpr double kTwo63 = 9223372036854775808.0;

Result<boost::json::value> ObjectToPlain(JSContext* cx, JS::HandleObject obj, int depth);

Result<boost::json::value> ValueToPlain(JSContext* cx, JS::HandleValue v, int depth) {
  if (v.isNullOrUndefined()) return boost::json::value(nullptr);
  if (v.isBoolean()) return boost::json::value(v.toBoolean());
  if (v.isInt32()) return boost::json::value(static_cast<int64_t>(v.toInt32()));
  if (v.isDouble()) {
    const double d = v.toDouble();
    // The range test has to precede the cast, which is undefined for a double outside int64_t. So
    // -(2 ** 63) becomes an integer, 2 ** 63 stays a double, and -0 turns into 0.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -kTwo63 && d < kTwo63) {
      return boost::json::value(static_cast<int64_t>(d));
    }
    return boost::json::value(d);
  }
  if (v.isString()) return boost::json::value(ToUtf8(cx, v.toString()));
  if (v.isBigInt()) {
    JS::BigInt* b = v.toBigInt();
    int64_t n = 0;
    // 5n fits and becomes the integer 5; 12345678901234567890n is above 2^63 and goes on to
    // decimal text, which keeps its digits.
    if (JS::BigIntFits(b, &n)) return boost::json::value(n);
    JS::RootedString s(cx, JS::ToString(cx, v));
    if (!s) return Errorf("cannot convert a BigInt");
    return boost::json::value(ToUtf8(cx, s));
  }
  if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    return ObjectToPlain(cx, obj, depth);
  }
  return boost::json::value(nullptr);  // symbols
}

Result<boost::json::value> ObjectToPlain(JSContext* cx, JS::HandleObject obj, int depth) {
  // The outermost object has depth 0, so 200 nested levels pass and the 201st fails. This is what
  // ends the recursion on a cyclic object; one that is merely referenced twice is converted twice.
  if (depth >= kMaxDepth) return Errorf("value is nested too deeply (or refers to itself)");
  if (JS_ObjectIsFunction(obj)) return boost::json::value(nullptr);
  bool is_array = false;
  if (!JS::IsArrayObject(cx, obj, &is_array)) return Errorf("cannot convert a value");
  if (is_array) {
    uint32_t n = 0;
    if (!JS::GetArrayLength(cx, obj, &n)) return Errorf("cannot read an array's length");
    boost::json::array out;
    out.reserve(n);
    JS::RootedValue item(cx);
    // The length is read once, so a getter that shrinks the array midway does not shorten the
    // output.
    for (uint32_t i = 0; i < n; ++i) {
      if (!JS_GetElement(cx, obj, i, &item)) return Errorf("cannot read an array element");
      OX_ASSIGN_OR_RETURN(boost::json::value x, ValueToPlain(cx, item, depth + 1));
      out.push_back(std::move(x));
    }
    return boost::json::value(std::move(out));
  }
  bool is_date = false;
  if (!JS::ObjectIsDate(cx, obj, &is_date)) return Errorf("cannot convert a value");
  if (is_date) {
    bool valid = false;
    if (!::js::DateIsValid(cx, obj, &valid)) return Errorf("cannot convert a date");
    // toISOString throws on an invalid date, so that case has to be settled before the call.
    if (!valid) return boost::json::value(nullptr);
    JS::RootedValue iso(cx);
    // The method is looked up by name, so a script's replacement runs instead and may return
    // something other than a string.
    if (!JS_CallFunctionName(cx, obj, "toISOString", JS::HandleValueArray::empty(), &iso) ||
        !iso.isString()) {
      return Errorf("cannot convert a date");
    }
    return boost::json::value(ToUtf8(cx, iso.toString()));
  }
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, obj, &ids)) return Errorf("cannot list an object's properties");
  boost::json::object out;
  JS::RootedValue key(cx), item(cx);
  JS::RootedId id(cx);
  for (size_t i = 0; i < ids.length(); ++i) {
    id = ids[i];
    if (id.isSymbol()) continue;
    if (!JS_IdToValue(cx, id, &key)) return Errorf("cannot read a property name");
    // Index-like keys arrive as integers, so the key is turned into text first: {1: 'a'} gets the
    // member "1".
    JS::RootedString ks(cx, JS::ToString(cx, key));
    if (!ks) return Errorf("cannot read a property name");
    if (!JS_GetPropertyById(cx, obj, id, &item)) return Errorf("cannot read a property");
    OX_ASSIGN_OR_RETURN(boost::json::value x, ValueToPlain(cx, item, depth + 1));
    out[ToUtf8(cx, ks)] = std::move(x);
  }
  return boost::json::value(std::move(out));
}

}  // namespace

Result<boost::json::value> ToPlain(JSContext* cx, JS::HandleValue v) {
  Result<boost::json::value> out = ValueToPlain(cx, v, 0);
  // A getter that threw or was interrupted leaves its own state; the error
  // above is what callers report.
  if (!out.ok() && !TimeIsUp(cx)) JS_ClearPendingException(cx);
  return out;
}

bool FromPlain(JSContext* cx, const boost::json::value& v, JS::MutableHandleValue out) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.setNull();
      return true;
    case boost::json::kind::bool_:
      out.setBoolean(v.get_bool());
      return true;
    case boost::json::kind::int64:
      // Script numbers are doubles, so integers beyond 2^53 may be rounded: 9007199254740993
      // arrives as 9007199254740992.
      out.setNumber(static_cast<double>(v.get_int64()));
      return true;
    case boost::json::kind::uint64:
      out.setNumber(static_cast<double>(v.get_uint64()));
      return true;
    case boost::json::kind::double_:
      out.setNumber(v.get_double());
      return true;
    case boost::json::kind::string: {
      JSString* s = NewString(cx, v.get_string());
      if (s == nullptr) return false;
      out.setString(s);
      return true;
    }
    case boost::json::kind::array:
    case boost::json::kind::object: {
      // The engine's JSON reader builds nested values faster than property
      // calls one by one would.
      const std::string text = json::Write(v);
      // Parsing allocates, so the source string is rooted to survive a collection during it.
      JS::RootedString s(cx, NewString(cx, text));
      if (!s) return false;
      return JS_ParseJSON(cx, s, out);
    }
  }
  return false;
}

}  // namespace oxvane::js
