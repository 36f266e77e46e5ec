#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "lib/base/status.h"

namespace oxvane {

// A value of type T, or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    assert(!status_.ok() && "a Result built from a Status must hold an error");
    if (status_.ok()) status_ = Status::Error("internal: Result built from OK status");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // The status wrapped with `prefix` (for errors only).
  Status Wrap(std::string_view prefix) const { return status_.Wrap(prefix); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace oxvane

// OX_ASSIGN_OR_RETURN(auto user, repo.Get(ctx, id));
#define OX_ASSIGN_OR_RETURN(lhs, expr) OX_ASSIGN_OR_RETURN_IMPL(OX_CONCAT(ox_result_, __LINE__), lhs, expr, )
// Same, wrapping the error with a prefix: OX_ASSIGN_OR_RETURN_WRAP(auto t, Get(), "get meta table");
#define OX_ASSIGN_OR_RETURN_WRAP(lhs, expr, prefix) \
  OX_ASSIGN_OR_RETURN_IMPL(OX_CONCAT(ox_result_, __LINE__), lhs, expr, .Wrap(prefix))
#define OX_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, wrap) \
  auto tmp = (expr);                                   \
  if (!tmp.ok()) return tmp.status() wrap;             \
  lhs = std::move(tmp).value()
