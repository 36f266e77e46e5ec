/*
 * Reads environment variables as text, integers or booleans. The typed readers go through GetEnv
 * with an empty fallback, so unset and empty both give the caller's default, while text that does
 * not parse is an error naming the variable.
 */
#include "config/env.h"

#include <cstdlib>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace oxvane::config {

std::string GetEnv(std::string_view name, std::string_view fallback) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

Result<int64_t> GetEnvInt(std::string_view name, int64_t fallback) {
  std::string v = GetEnv(name, "");
  // Only empty text gives the fallback; "0" is a value and returns 0.
  if (v.empty()) return fallback;
  std::optional<int64_t> n = ParseInt64(v);
  if (!n) return Errorf("{} must be an integer, got {}", name, Quote(v));
  return *n;
}

Result<bool> GetEnvBool(std::string_view name, bool fallback) {
  std::string v = GetEnv(name, "");
  if (v.empty()) return fallback;
  std::optional<bool> b = ParseBool(v);
  if (!b) return Errorf("{} must be a boolean (true/false/1/0/...), got {}", name, Quote(v));
  return *b;
}

}  // namespace oxvane::config
