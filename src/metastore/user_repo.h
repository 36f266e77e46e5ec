#pragma once

// Accounts of the metadata store: users and their roles.
//
// The store keeps identities only: hashing passwords and deciding who may do
// what belong to the callers.
//
// Every operation is one statement unless said otherwise; lookups that find no
// row return an empty optional and no error. Thread-safe: the repositories hold
// only the shared database handle.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/enum_names.h"
#include "lib/base/result.h"
#include "lib/base/stored_enum.h"
#include "lib/sql/sql.h"

namespace oxvane::metastore {

class WriteTurn;

inline const ErrorKind kErrUserNotFound{"user not found"};
// Refused because the change would leave the instance without an administrator.
inline const ErrorKind kErrLastAdmin{"cannot remove the last remaining admin"};
// Another user holds the e-mail address, in this or other letter case.
inline const ErrorKind kErrEmailTaken{"a user with this email already exists"};

// The roles of users, a closed set stored as its text. Only kAdmin makes an
// administrator; a stored text that names no role makes none.
enum class Role { kAdmin, kViewer };

inline constexpr std::array<std::string_view, 2> kRoleNames = {"admin", "viewer"};
inline constexpr std::string_view kRoleAdmin = kRoleNames[0];

constexpr std::string_view ToString(Role r) { return kRoleNames[static_cast<size_t>(r)]; }
// The role named exactly by `text` (letter case counts), or nullopt.
constexpr std::optional<Role> ParseRole(std::string_view text) {
  return EnumNamed<Role>(kRoleNames, text);
}

// A user's role as stored: the role, or the stored text that names none.
using StoredRole = StoredEnum<Role, kRoleNames>;

struct User {
  std::string id;
  std::string email;  // unique, matched byte for byte
  std::string password_hash;
  StoredRole role;
  std::string created_at;
  std::string updated_at;
  // Counted up by every change of the e-mail or the role, the fields a client
  // reads and sends back whole (the password has a route of its own).
  int64_t version = 1;
};

inline bool IsAdmin(const User& user) { return user.role == Role::kAdmin; }

// The user columns as ScanUserAt reads them, each prefixed with `alias.`, for
// statements of other repositories that read a row's user beside it.
std::string UserColumnsOf(std::string_view alias);
// The user in the columns of `row` from `first` on (as UserColumnsOf lists
// them); nullopt when they are NULL (no such user behind an outer join).
std::optional<User> ScanUserAt(const sql::Row& row, size_t first);

class UserRepo {
 public:
  explicit UserRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  // A taken e-mail surfaces as the wrapped unique-constraint error.
  Status Create(const Context& ctx, const User& user);
  Result<std::optional<User>> GetByEmail(const Context& ctx, std::string_view email);
  // A user other than `except_id` whose e-mail equals `email` but for the case
  // of its ASCII letters (one of them when several do), or no record.
  Result<std::optional<User>> FindEmailHolder(const Context& ctx, std::string_view email,
                                              std::string_view except_id = {});
  Result<std::optional<User>> GetByID(const Context& ctx, std::string_view id);
  Result<int64_t> Count(const Context& ctx);
  Result<int64_t> CountAdmins(const Context& ctx);
  // The administrator created first (by text order of created_at).
  Result<std::optional<User>> FirstAdmin(const Context& ctx);
  // Newest first.
  Result<std::vector<User>> ListAll(const Context& ctx);
  // kErrUserNotFound when no row has the ID.
  Status Update(const Context& ctx, std::string_view id, std::string_view email,
                const StoredRole& role, std::string_view updated_at);
  Status UpdatePassword(const Context& ctx, std::string_view id, std::string_view password_hash,
                        std::string_view updated_at);
  // UpdatePassword that also ends the user's sessions, all but the one whose
  // digest is `keep_session_hash` ("" keeps none), and with `end_api_tokens`
  // every API token of the user, in the same transaction: no session opened
  // with the old password outlives it.
  Status UpdatePasswordEndingSessions(const Context& ctx, std::string_view id,
                                      std::string_view password_hash, std::string_view updated_at,
                                      std::string_view keep_session_hash, bool end_api_tokens);
  // Deletes the user row only; callers remove sessions, tokens, overrides and
  // memberships first (or use DeleteUnlessLastAdmin).
  Status Delete(const Context& ctx, std::string_view id);

  // Create, refused with kErrEmailTaken when another user holds the address
  // in any letter case (FindEmailHolder). The check and the insert run in one
  // immediate transaction, so two concurrent creations cannot both pass.
  Status CreateUnlessEmailTaken(const Context& ctx, const User& user);
  // Update, refused with kErrLastAdmin when it would demote the only remaining
  // administrator and with kErrEmailTaken when the address changes to one
  // another user holds in any letter case. The checks and the write run in one
  // immediate transaction, so concurrent demotions of the last two
  // administrators, or changes to one address, cannot both pass.
  Status UpdateUnlessLastAdmin(const Context& ctx, std::string_view id, std::string_view email,
                               const StoredRole& role, std::string_view updated_at);
  // Deletes the user with its sessions, API tokens, table-permission overrides
  // and group memberships in one immediate transaction; refused with
  // kErrLastAdmin (nothing deleted) when the user is the only administrator,
  // kErrUserNotFound when there is no such user.
  Status DeleteUnlessLastAdmin(const Context& ctx, std::string_view id);

 private:
  friend class WriteTurn;

  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
