#pragma once

// Per-table permission overrides of groups.
//
// Levels are texts ranked "none" < "read" < "write" (any other text ranks like
// "none"); the stores keep whatever level text they are given. "inherit" is
// never stored: no override row means no override.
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
#include "metastore/permission_level.h"

namespace oxvane::metastore {

struct GroupTablePermission {
  std::string id;
  std::string group_id;
  std::string meta_table_id;
  std::string permission;
  std::string created_at;
  std::string updated_at;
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
  // table (the first read wins among equal ranks; text naming no level reads
  // as kInherit); absent when none applies.
  Result<std::optional<PermissionLevel>> HighestForUser(const Context& ctx,
                                                        std::string_view user_id,
                                                        std::string_view table_id);
  // Tables that some group of the user overrides and on which the best of those
  // overrides ranks as "none". No fixed order.
  Result<std::vector<std::string>> DeniedForUser(const Context& ctx, std::string_view user_id);

 private:
  friend class WriteTurn;

  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
