#pragma once

// The one way a closed vocabulary reads its stored or sent text: an enum whose
// values run 0, 1, ... in the order of its name table.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace oxvane {

// The value whose name is exactly `text` (letter case counts), or nullopt.
template <typename Enum, size_t N>
constexpr std::optional<Enum> EnumNamed(const std::array<std::string_view, N>& names,
                                        std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace oxvane
