#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace oxvane::web {

// The header could not be parsed.
inline const ErrorKind kErrInvalidRange{"invalid range"};
// Every range of the header starts at or past the end of the body.
inline const ErrorKind kErrNoOverlap{"invalid range: failed to overlap"};

// One requested stretch of a body.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;

  // The Content-Range value of this stretch of a body of `size` bytes.
  std::string ContentRange(uint64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

// Parses a Range header value ("bytes=0-99", "bytes=-500", "bytes=100-,0-0")
// against a body of `size` bytes. An empty value gives no ranges. Ends past the
// body are cut to it; ranges that start past the body are dropped, and when
// none is left the result is kErrNoOverlap. Anything malformed (another unit,
// a missing "-", a start after the end, signs or non-digits) is
// kErrInvalidRange. Overlapping ranges are returned as given.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, uint64_t size);

}  // namespace oxvane::web
