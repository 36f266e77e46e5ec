#pragma once

#include <cstdint>
#include <optional>

#include "lib/templ/value.h"

namespace oxvane::templ {

// A number from a number, a boolean or a text that holds one ("12.50",
// " 3 "); false otherwise. Record columns of decimal type arrive as text,
// so the numeric filters read text this way.
bool ToNumber(const Value& v, double* out);
// Python's int(): integers, booleans, floats truncated toward zero, texts
// holding a decimal integer; nullopt otherwise.
std::optional<int64_t> ToInteger(const Value& v);

}  // namespace oxvane::templ
