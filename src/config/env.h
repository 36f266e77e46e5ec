#pragma once

// Typed reads of environment variables. An empty value counts as unset and
// gives the default. Thread-safe as long as nobody changes the environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace oxvane::config {

std::string GetEnv(std::string_view name, std::string_view fallback);

// Decimal with an optional sign, fitting 64 bits. Error:
// "<name> must be an integer, got <quoted value>".
Result<int64_t> GetEnvInt(std::string_view name, int64_t fallback);

// Exactly 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False. Error:
// "<name> must be a boolean (true/false/1/0/...), got <quoted value>".
Result<bool> GetEnvBool(std::string_view name, bool fallback);

// The parser behind GetEnvBool; nullopt when the text is not one. Integers are
// read with oxvane::ParseInt64.
std::optional<bool> ParseBool(std::string_view s);

}  // namespace oxvane::config
