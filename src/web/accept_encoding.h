#pragma once

#include <string_view>
#include <vector>

namespace oxvane::web {

// Whether an Accept-Encoding header (all its values, as sent) lets the answer
// be sent with `coding` ("gzip", "br"): the coding, or "*" when the coding is
// not named itself, listed with a quality above zero. Names compare without
// regard to case; "x-gzip" counts as "gzip". A malformed quality counts as
// zero, so a garbled header never gets a compressed answer it cannot read.
bool AcceptsEncoding(const std::vector<std::string>& header_values, std::string_view coding);

}  // namespace oxvane::web
