#pragma once

// Per-table permission overrides of single users.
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

namespace oxvane::metastore {

struct TablePermission {
  std::string id;
  std::string user_id;
  std::string meta_table_id;
  std::string permission;
  std::string created_at;
  std::string updated_at;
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

}  // namespace oxvane::metastore
