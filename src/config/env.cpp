#include "config/env.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace oxvane::config {

std::string GetEnv(std::string_view name, std::string_view fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  std::string_view text = s.front() == '+' ? digits : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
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
  if (v.empty()) return fallback;
  std::optional<int64_t> n = ParseInt(v);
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
