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

struct MetaCache;

class TablePermissionRepo {
 public:
  // With `cache`, EffectivePermission answers from memory what it resolved
  // since the last change of permissions, groups or users.
  explicit TablePermissionRepo(std::shared_ptr<sql::Db> db,
                               std::shared_ptr<MetaCache> cache = nullptr)
      : db_(std::move(db)), cache_(std::move(cache)) {}

  // The decisions' cache, or null.
  MetaCache* cache() const { return cache_.get(); }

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
  std::shared_ptr<MetaCache> cache_;
};

}  // namespace oxvane::metastore
