#pragma once

// Values between scripts and host code. Host values are JSON values
// (boost::json), the form records already travel in.
//
// Script to host: an object becomes an object of its own enumerable string
// keys, an array an array (holes as null), a number a 64-bit integer when it is
// integral and inside [-2^63, 2^63) and a double otherwise, a string text, a
// boolean a boolean, null and undefined null; a BigInt an integer when it fits,
// else its decimal text; a Date its ISO text (null when invalid); functions and
// symbols null. Nesting deeper than kMaxDepth (a cyclic object, for one) is an
// error.
//
// Host to script: objects and arrays as plain objects and arrays, numbers as
// numbers, text as strings, null as null.

#include <jsapi.h>
#include <boost/json/value.hpp>

#include "lib/base/result.h"

namespace oxvane::js {

inline constexpr int kMaxDepth = 200;

Result<boost::json::value> ToPlain(JSContext* cx, JS::HandleValue v);

// False on out of memory, with the engine's error pending.
bool FromPlain(JSContext* cx, const boost::json::value& v, JS::MutableHandleValue out);

}  // namespace oxvane::js
