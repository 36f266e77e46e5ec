#pragma once

// Groups, memberships and per-table permission overrides, and the resolution of
// a user's level on a table.
//
// Levels are texts ranked "none" < "read" < "write" (any other text ranks like
// "none"); the stores keep whatever level text they are given. "inherit" is
// never stored: no override row means no override. Administrators take no part:
// they always hold "write" and nothing is read for them.
//
// Thread-safe: the repositories hold only the shared database handle and cache
// nothing, so every resolution reads the tables afresh.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/user_repo.h"

namespace oxvane::metastore {

inline const ErrorKind kErrGroupNotFound{"group not found"};

struct Group {
  std::string id;
  std::string name;  // unique, matched byte for byte
  std::string created_at;
  std::string updated_at;
};

struct GroupSummary : Group {
  int64_t member_count = 0;
};

struct TablePermission {
  std::string id;
  std::string user_id;
  std::string meta_table_id;
  std::string permission;
  std::string created_at;
  std::string updated_at;
};

struct GroupTablePermission {
  std::string id;
  std::string group_id;
  std::string meta_table_id;
  std::string permission;
  std::string created_at;
  std::string updated_at;
};

class GroupRepo {
 public:
  explicit GroupRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  // A taken name surfaces as the wrapped unique-constraint error.
  Status Create(const Context& ctx, std::string_view id, std::string_view name,
                std::string_view created_at, std::string_view updated_at);
  Result<std::optional<Group>> GetByID(const Context& ctx, std::string_view id);
  Result<std::optional<Group>> GetByName(const Context& ctx, std::string_view name);
  // Every group with its member count, newest first.
  Result<std::vector<GroupSummary>> ListAll(const Context& ctx);
  // kErrGroupNotFound when no row has the ID.
  Status Update(const Context& ctx, std::string_view id, std::string_view name,
                std::string_view updated_at);
  // Deletes the group row only; callers remove its overrides and memberships first.
  Status Delete(const Context& ctx, std::string_view id);
  // Member users that still exist, by e-mail ascending.
  Result<std::vector<User>> ListMembers(const Context& ctx, std::string_view group_id);
  // Replaces the membership in one transaction; on any failure (such as a user ID
  // given twice) the previous membership stays. Users are not checked.
  Status SetMembers(const Context& ctx, std::string_view group_id,
                    const std::vector<std::string>& user_ids, std::string_view created_at);
  Status RemoveAllMembers(const Context& ctx, std::string_view group_id);
  Status DeleteAllForUser(const Context& ctx, std::string_view user_id);
  // The user's groups by name ascending.
  Result<std::vector<Group>> ListGroupsForUser(const Context& ctx, std::string_view user_id);

 private:
  std::shared_ptr<sql::Db> db_;
};

class GroupTablePermissionRepo {
 public:
  explicit GroupTablePermissionRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  Result<std::optional<GroupTablePermission>> Get(const Context& ctx, std::string_view group_id,
                                                  std::string_view table_id);
  Result<std::vector<GroupTablePermission>> ListForGroup(const Context& ctx,
                                                         std::string_view group_id);
  // Upsert by (group, table): a new row takes `id` and `at` as both times; an
  // existing one keeps its ID and created_at.
  Status Set(const Context& ctx, std::string_view id, std::string_view group_id,
             std::string_view table_id, std::string_view permission, std::string_view at);
  // Deleting nothing is no error.
  Status Delete(const Context& ctx, std::string_view group_id, std::string_view table_id);
  Status DeleteAllForGroup(const Context& ctx, std::string_view group_id);
  // The highest-ranked level among the overrides of the user's groups on the
  // table (the first read wins among equal ranks); absent when none applies.
  Result<std::optional<std::string>> HighestForUser(const Context& ctx, std::string_view user_id,
                                                    std::string_view table_id);
  // Tables that some group of the user overrides and on which the best of those
  // overrides ranks as "none". No fixed order.
  Result<std::vector<std::string>> DeniedForUser(const Context& ctx, std::string_view user_id);

 private:
  std::shared_ptr<sql::Db> db_;
};

class TablePermissionRepo {
 public:
  explicit TablePermissionRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  Result<std::optional<TablePermission>> Get(const Context& ctx, std::string_view user_id,
                                             std::string_view table_id);
  Result<std::vector<TablePermission>> ListForUser(const Context& ctx, std::string_view user_id);
  // Upsert by (user, table), as GroupTablePermissionRepo::Set.
  Status Set(const Context& ctx, std::string_view id, std::string_view user_id,
             std::string_view table_id, std::string_view permission, std::string_view at);
  Status Delete(const Context& ctx, std::string_view user_id, std::string_view table_id);
  Status DeleteAllForUser(const Context& ctx, std::string_view user_id);

 private:
  std::shared_ptr<sql::Db> db_;
};

// The user's level on the table: "write" for an administrator; else the user's
// own override as stored; else the best group override; else "read".
Result<std::string> EffectivePermission(const Context& ctx, TablePermissionRepo& user_perms,
                                        GroupTablePermissionRepo& group_perms, const User& user,
                                        std::string_view table_id);

// The tables on which EffectivePermission of this (non-administrator) user is
// "none", each once, in no fixed order. Does not look at the role.
Result<std::vector<std::string>> DeniedTableIDsForUser(const Context& ctx,
                                                       TablePermissionRepo& user_perms,
                                                       GroupTablePermissionRepo& group_perms,
                                                       std::string_view user_id);

inline GroupRepo NewGroupRepo(std::shared_ptr<sql::Db> db) { return GroupRepo(std::move(db)); }
inline GroupTablePermissionRepo NewGroupTablePermissionRepo(std::shared_ptr<sql::Db> db) {
  return GroupTablePermissionRepo(std::move(db));
}
inline TablePermissionRepo NewTablePermissionRepo(std::shared_ptr<sql::Db> db) {
  return TablePermissionRepo(std::move(db));
}

}  // namespace oxvane::metastore
