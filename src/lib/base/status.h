#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace oxvane {

// A fixed condition that callers recognise by identity, not by text
// (a "sentinel" error). Define each one once, at namespace scope:
//
//   inline const ErrorKind kErrUserNotFound{"user not found"};
//
// and test with `status.Is(kErrUserNotFound)`.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(const char* text) : text_(text) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  const char* text() const { return text_; }
  // The family a layer above gave its own kinds (see the protected
  // constructor); nullptr for plain sentinels.
  const void* family() const { return family_; }

 protected:
  // For a layer that derives kinds of its own and recognises them again by
  // their family (the API error catalogue does this).
  constexpr ErrorKind(const char* text, const void* family) : text_(text), family_(family) {}

 private:
  const char* text_;
  const void* family_ = nullptr;
};

// The outcome of a fallible operation: OK, or an error with a message.
//
// Errors are wrapped on the way up with a lower-case prefix naming the step
// ("get meta table: <cause>"); wrapping keeps the kind and the driver code of the
// innermost error, so `Is` and `code` still see through every prefix.
// Status is cheap to copy (one shared pointer) and immutable.
class [[nodiscard]] Status {
 public:
  Status() = default;  // OK

  // A plain error with its own text.
  static Status Error(std::string message, std::string code = {}) {
    return Status(std::make_shared<Rep>(Rep{std::move(message), nullptr, std::move(code), 0}));
  }
  // The sentinel error `kind`, with the kind's text as message.
  static Status Of(const ErrorKind& kind) {
    return Status(std::make_shared<Rep>(Rep{kind.text(), &kind, {}, 0}));
  }
  // An error of `kind` with a message of its own.
  static Status Of(const ErrorKind& kind, std::string message) {
    return Status(std::make_shared<Rep>(Rep{std::move(message), &kind, {}, 0}));
  }
  // An error of `kind` with a message and a small number whose meaning the
  // kind's family defines (the API catalogue keeps the chosen HTTP status in it).
  static Status Of(const ErrorKind& kind, std::string message, int detail) {
    return Status(std::make_shared<Rep>(Rep{std::move(message), &kind, {}, detail}));
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return ok(); }

  // The full text, prefixes included; empty for OK.
  const std::string& message() const {
    static const std::string kEmpty;
    return rep_ ? rep_->message : kEmpty;
  }
  // A driver-specific code of the innermost error (SQLSTATE, a SQLite result
  // code as decimal text, ...); empty when there is none.
  const std::string& code() const {
    static const std::string kEmpty;
    return rep_ ? rep_->code : kEmpty;
  }
  // The sentinel this error is, or wraps; nullptr for plain errors and OK.
  const ErrorKind* kind() const { return rep_ ? rep_->kind : nullptr; }
  bool Is(const ErrorKind& kind) const { return rep_ && rep_->kind == &kind; }
  // The number given with Of(kind, message, detail); 0 otherwise.
  int detail() const { return rep_ ? rep_->detail : 0; }

  // The same error as the sentinel `kind`, keeping message, code and detail:
  // for a layer that recognises a condition by a driver's code and names it
  // for the layers above. Marking OK gives OK.
  Status WithKind(const ErrorKind& kind) const {
    if (ok()) return *this;
    return Status(std::make_shared<Rep>(Rep{rep_->message, &kind, rep_->code, rep_->detail}));
  }

  // "prefix: message", keeping kind and code. Wrapping OK gives OK.
  Status Wrap(std::string_view prefix) const {
    if (ok()) return *this;
    std::string m;
    m.reserve(prefix.size() + 2 + rep_->message.size());
    m.append(prefix).append(": ").append(rep_->message);
    return Status(std::make_shared<Rep>(Rep{std::move(m), rep_->kind, rep_->code, rep_->detail}));
  }

 private:
  struct Rep {
    std::string message;
    const ErrorKind* kind;
    std::string code;
    int detail = 0;
  };
  explicit Status(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// fmt-style constructor of a plain error: Errorf("unknown db_type {}", Quote(t)).
template <typename... Args>
Status Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Status::Error(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace oxvane

template <>
struct fmt::formatter<oxvane::Status> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const oxvane::Status& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        s.ok() ? std::string_view("<nil>") : s.message(), ctx);
  }
};

// Early-return idioms. Every fallible call is checked with one of these.
#define OX_CONCAT_INNER(a, b) a##b
#define OX_CONCAT(a, b) OX_CONCAT_INNER(a, b)

#define OX_RETURN_IF_ERROR(expr)             \
  do {                                       \
    ::oxvane::Status ox_status_ = (expr);    \
    if (!ox_status_.ok()) return ox_status_; \
  } while (0)

// OX_RETURN_IF_ERROR with a wrapping prefix.
#define OX_RETURN_IF_ERROR_WRAP(expr, prefix)             \
  do {                                                    \
    ::oxvane::Status ox_status_ = (expr);                 \
    if (!ox_status_.ok()) return ox_status_.Wrap(prefix); \
  } while (0)
