#include "compute/record.h"

#include <cmath>
#include <type_traits>

#include "lib/base/time.h"

namespace oxvane::compute {

boost::json::value NormalizeDriverValue(const sql::Value& v) {
  return std::visit(
      [](const auto& x) -> boost::json::value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sql::Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Byte strings arrive as text already; the bytes are kept as they are.
          return boost::json::string(x);
        } else if constexpr (std::is_same_v<T, SystemTime>) {
          return boost::json::string(FormatRFC3339Nano(x));
        } else if constexpr (std::is_same_v<T, double>) {
          // PostgreSQL's NaN and ±Infinity have no JSON form; they read as null
          // so that a page answer stays valid JSON.
          if (!std::isfinite(x)) return nullptr;
          return x;
        } else {
          return x;
        }
      },
      v);
}

}  // namespace oxvane::compute
