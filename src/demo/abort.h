#pragma once

// How a demo run ends early: a step that cannot go on throws AbortError, and
// `Run` catches it and returns the report with the error. Nothing else is
// caught, so bugs still travel to the caller.

#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lib/base/status.h"

namespace oxvane::demo {

class AbortError : public std::exception {
 public:
  explicit AbortError(Status status) : status_(std::move(status)) {}
  const char* what() const noexcept override { return status_.message().c_str(); }
  const Status& status() const { return status_; }

 private:
  Status status_;
};

// Ends the run with `status` (its text becomes the run's error).
[[noreturn]] inline void Abort(Status status) { throw AbortError(std::move(status)); }

// Ends the run with a formatted text.
template <typename... Args>
[[noreturn]] void Abortf(fmt::format_string<Args...> f, Args&&... args) {
  Abort(Status::Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace oxvane::demo
