/*
 * Turns a Range header into start and length pairs that lie within the body, and formats such a
 * pair for the reply. Each part is split at its first dash, which decides between a suffix, an
 * open-ended and a closed range. Malformed parts end the parse at once, while unsatisfiable ones
 * are skipped and remembered until the end.
 */
#include "web/byte_range.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace oxvane::web {
namespace {

std::optional<uint64_t> ParseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so "12x" is caught by the end check and a number
  // beyond 64 bits by `ec`.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string ByteRange::ContentRange(uint64_t size) const {
  // The last position is inclusive: start 0 and length 100 of 500 give "bytes 0-99/500". Length
  // must be at least 1.
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

Result<std::vector<ByteRange>> ParseRange(std::string_view header, uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kUnit = "bytes=";
  if (!StartsWith(header, kUnit)) return Status::Of(kErrInvalidRange);

  bool dropped = false;
  for (const std::string& part : Split(header.substr(kUnit.size()), ',')) {
    std::string_view spec = TrimSpace(part);
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return Status::Of(kErrInvalidRange);
    std::string_view first = TrimSpace(spec.substr(0, dash));
    std::string_view last = TrimSpace(spec.substr(dash + 1));

    if (first.empty()) {
      // "-N": the last N bytes.
      std::optional<uint64_t> n = ParseCount(last);
      if (!n) return Status::Of(kErrInvalidRange);
      if (*n == 0 || size == 0) {
        dropped = true;
        continue;
      }
      // Asking for the last 900 bytes of 500 gives the whole body and keeps the subtraction below
      // from wrapping.
      uint64_t len = *n > size ? size : *n;
      ranges.push_back({size - len, len});
      continue;
    }

    std::optional<uint64_t> start = ParseCount(first);
    if (!start) return Status::Of(kErrInvalidRange);
    if (*start >= size) {
      dropped = true;
      continue;
    }
    if (last.empty()) {
      ranges.push_back({*start, size - *start});
      continue;
    }
    std::optional<uint64_t> end = ParseCount(last);
    if (!end || *start > *end) return Status::Of(kErrInvalidRange);
    // Here start < size, so size is at least 1 and size - 1 cannot wrap.
    if (*end >= size) *end = size - 1;
    ranges.push_back({*start, *end - *start + 1});
  }
  // Without `dropped`, "bytes=," would look the same as a header whose ranges all missed; it
  // returns an empty list instead.
  if (dropped && ranges.empty()) return Status::Of(kErrNoOverlap);
  return ranges;
}

}  // namespace oxvane::web
