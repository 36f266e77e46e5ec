#pragma once

// Test helpers of the driver tests: values printed with their alternative, so a
// failing comparison shows both type and content.

#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/sql/sql.h"

namespace oxvane::sql::testing_util {

inline SystemTime T(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

inline std::string Describe(const Value& v) {
  struct V {
    std::string operator()(const Null&) const { return "NULL"; }
    std::string operator()(bool b) const { return b ? "bool:true" : "bool:false"; }
    std::string operator()(int64_t i) const { return "int64:" + std::to_string(i); }
    std::string operator()(uint64_t u) const { return "uint64:" + std::to_string(u); }
    std::string operator()(double d) const { return "double:" + fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return "text:" + Quote(s); }
    std::string operator()(const SystemTime& t) const { return "time:" + FormatRFC3339Nano(t); }
  };
  return std::visit(V{}, v);
}

}  // namespace oxvane::sql::testing_util
