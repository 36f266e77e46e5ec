#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

// The process-wide logger: one line per call on standard error, prefixed with the
// local date and time ("2026/12/15 20:51:05 "). There are no levels; degraded
// operation is marked "WARNING: " in the text, components prefix their lines
// ("setup: ", "manualdb: "). Thread-safe; each line is written whole.
//
// A line is always one line: control characters in the text (line breaks,
// escape sequences, and the C1 controls and Unicode line separators some
// viewers also break on) are written as \n, \r, \t or \xNN escapes, so
// client text that reaches a message (a decoded path holding "%0a") cannot
// forge a line or drive a terminal. One final line feed is dropped.
namespace oxvane::log {

void Line(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Logs and ends the process with status 1.
[[noreturn]] void FatalLine(std::string_view text);
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture lines here; the sink gets the text without the time prefix.
// Passing an empty function restores standard error.
void SetSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace oxvane::log
