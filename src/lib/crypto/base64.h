#pragma once

// Base64 in the two alphabets the system uses: the standard one with "="
// padding (stored secrets, the instance key) and the URL-safe one without
// padding (session and API tokens).

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace oxvane::crypto {

// Decoding failures carry this kind, with the message
// "illegal base64 data at input byte N" (N the offset of the first bad byte).
inline const ErrorKind kErrIllegalBase64{"illegal base64 data"};

std::string Base64Encode(std::string_view data);
// Standard alphabet; the input must be padded to a multiple of four. Line feeds
// and carriage returns are skipped, anything else outside the alphabet fails.
Result<std::string> Base64Decode(std::string_view text);

std::string Base64URLEncode(std::string_view data);
// URL-safe alphabet, no padding ("=" is refused).
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace oxvane::crypto
