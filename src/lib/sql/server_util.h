#pragma once

// Small helpers shared by the server drivers (PostgreSQL, MySQL/MariaDB).

#include <poll.h>

#include <charconv>
#include <optional>
#include <string_view>

namespace oxvane::sql {

// The whole of `s` as a number, or nullopt (no sign tricks, no trailing text).
template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// True when `fd` has something to read (or is closed) right now.
inline bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace oxvane::sql
