#pragma once

#include <string_view>

namespace oxvane::version {

// The program version: the ready line, the version and system answers and the
// remote proxy all show this one text.
inline constexpr std::string_view kVersion = "1.2.1";

}  // namespace oxvane::version
