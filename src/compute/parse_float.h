#pragma once

#include <optional>
#include <string_view>

namespace oxvane::compute {

// Text that reads completely as a 64-bit float, by Go's ParseFloat grammar:
// optional sign, decimal or hexadecimal (with a p exponent) mantissa, optional
// exponent, or the spelled-out infinities and NaN in any letter case. No white
// space, no digit separators; text beyond the float range (overflow) gives
// nullopt. The one numeric reading of text values in computed columns.
std::optional<double> ParseFloat64(std::string_view s);

}  // namespace oxvane::compute
