#pragma once

// The catalogue of API error codes: every code the API answers with, once, with
// the HTTP status it takes (the first one listed) and any other status it may
// take on some route. The entries themselves are listed in errors.inc, grouped
// by area; a code that was given up stays there, retired, so that it is never
// reused with another meaning.
//
// Handlers and their helpers return a Status made by Fail():
//
//   if (!user) return wire::Fail(wire::kNotFound, "user not found");
//   if (!st.ok()) return wire::Fail(wire::kLookupFailed, st);  // the store's text
//
// and one function at the edge (WriteFailure, write.h) turns it into the answer
// {"error":{"code":...,"message":...}}. The guards of auth and security, which
// sit below the handlers, use the same entries.

#include <array>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/status.h"
#include "lib/sql/sql.h"

namespace oxvane::wire {

// One entry: a code and the statuses it may take, the first being its usual one.
class ApiError final : public ErrorKind {
 public:
  constexpr ApiError(const char* code, int status, int other = 0, int third = 0)
      : ErrorKind(code, &kFamily), statuses_{status, other, third} {}

  std::string_view code() const { return text(); }
  int status() const { return statuses_[0]; }
  bool Allows(int status) const {
    for (int s : statuses_) {
      if (s != 0 && s == status) return true;
    }
    return false;
  }

  // The catalogue entry `kind` is, or nullptr for any other kind.
  static const ApiError* From(const ErrorKind* kind) {
    return kind != nullptr && kind->family() == &kFamily ? static_cast<const ApiError*>(kind)
                                                         : nullptr;
  }

 private:
  static constexpr char kFamily = 0;
  std::array<int, 3> statuses_;
};

// Every entry, declared once in errors.inc: wire::kInvalidBody and so on.
#define OXVANE_API_ERROR(name, ...) inline constexpr ApiError name{__VA_ARGS__};
#include "wire/errors.inc"

// Every live entry, in the order of errors.inc, for the checks that keep the
// catalogue sound (each code once) and for listing it.
inline constexpr const ApiError* kCatalogue[] = {
#define OXVANE_API_ERROR(name, ...) &name,
#include "wire/errors.inc"
};

// The codes given up, never to be reused with another meaning. They have no
// wire:: name, so no path can answer with one again by accident.
inline constexpr ApiError kRetired[] = {
#define OXVANE_RETIRED_API_ERROR(name, ...) ApiError{__VA_ARGS__},
#include "wire/errors.inc"
};

// An error answering with `e` at its usual status and `message`.
inline Status Fail(const ApiError& e, std::string message) {
  return Status::Of(e, std::move(message), e.status());
}
// The same at another of the statuses `e` may take (its usual one when
// `status` is not among them).
inline Status Fail(const ApiError& e, int status, std::string message) {
  return Status::Of(e, std::move(message), e.Allows(status) ? status : e.status());
}
// The entry that a failure of the server's own storage answers with, whatever
// step met it (the drivers mark them: sql::kErrFileGone, kErrStorageFull,
// kErrStorageFailed); nullptr for every other cause.
inline const ApiError* StorageFailure(const Status& cause) {
  if (cause.Is(sql::kErrFileGone)) return &kDataFileUnavailable;
  if (cause.Is(sql::kErrStorageFull)) return &kStorageFull;
  if (cause.Is(sql::kErrStorageFailed)) return &kStorageFailed;
  return nullptr;
}

// An error answering with `e` and the full text of `cause` (a store's or a
// driver's failure). A failure of the server's own storage answers with its
// own entry instead (StorageFailure), so a full disk is never the caller's
// mistake and never a "connection" failure.
inline Status Fail(const ApiError& e, const Status& cause) {
  if (const ApiError* storage = StorageFailure(cause)) return Fail(*storage, cause.message());
  return Fail(e, cause.message());
}
inline Status Fail(const ApiError& e, int status, const Status& cause) {
  if (const ApiError* storage = StorageFailure(cause)) return Fail(*storage, cause.message());
  return Fail(e, status, cause.message());
}

// The answer to a failed write of records (an insert, update or delete in a
// user's database, `refused` naming the step: kInsertFailed, ...). A failure
// of the server's storage answers its own entry; a write cut off before the
// database answered (sql::kErrConnFailed: the connection lost, the server shut
// down; or the request's context ended) may be stored, and answers 502
// `write_outcome_unknown`, never a refusal; anything else is the database
// refusing the statement: `refused` at 400 with the database's message.
inline Status FailWrite(const ApiError& refused, const Status& cause) {
  if (const ApiError* storage = StorageFailure(cause)) return Fail(*storage, cause.message());
  if (cause.Is(sql::kErrConnFailed) || cause.Is(kErrCanceled) || cause.Is(kErrDeadlineExceeded)) {
    return Fail(kWriteOutcomeUnknown,
                "the database did not answer the write, which may or may not be stored: " +
                    cause.message());
  }
  return Fail(refused, 400, cause.message());
}

}  // namespace oxvane::wire
