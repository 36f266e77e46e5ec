#pragma once

// Groups and their memberships.
//
// Thread-safe: the repository holds only the shared database handle and caches
// nothing.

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

class WriteTurn;

inline const ErrorKind kErrGroupNotFound{"group not found"};

struct Group {
  std::string id;
  std::string name;  // unique, matched byte for byte
  std::string created_at;
  std::string updated_at;
  // Counts the changes of the group: its name and its member list. A new
  // group is at 1.
  int64_t version = 1;
};

struct GroupSummary : Group {
  int64_t member_count = 0;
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
  // Renames the group and counts a new version. kErrGroupNotFound when no
  // row has the ID.
  Status Update(const Context& ctx, std::string_view id, std::string_view name,
                std::string_view updated_at);
  // Deletes the group row only; callers remove its overrides and memberships first.
  Status Delete(const Context& ctx, std::string_view id);
  // Member users that still exist, by e-mail ascending.
  Result<std::vector<User>> ListMembers(const Context& ctx, std::string_view group_id);
  // Replaces the membership and counts a new version of the group, in one
  // transaction; on any failure (such as a user ID given twice) the previous
  // membership stays. Users are not checked. kErrGroupNotFound when no row has
  // the ID.
  Status SetMembers(const Context& ctx, std::string_view group_id,
                    const std::vector<std::string>& user_ids, std::string_view created_at);
  Status RemoveAllMembers(const Context& ctx, std::string_view group_id);
  Status DeleteAllForUser(const Context& ctx, std::string_view user_id);
  // The user's groups by name ascending.
  Result<std::vector<Group>> ListGroupsForUser(const Context& ctx, std::string_view user_id);

 private:
  friend class WriteTurn;

  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
