#pragma once

// The definitions of rollup columns, keyed by the column's ID.
//
// Fields marked "joined" are filled by the listings from the columns the
// definition names and are ignored by every write. Lists come in no defined
// order unless stated. Updates of a definition that does not exist fail with
// kErrColumnNotFound (unwrapped); other failures are wrapped with a prefix
// naming the step. Holds only the shared database handle: safe for concurrent
// use.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::metastore {

struct MetaCache;

// Aggregates a column over the child rows whose foreign key points to the row.
struct RollupDef {
  std::string id{};
  std::string meta_column_id{};
  std::string column_name{};  // joined
  std::string child_fk_meta_column_id{};
  std::string child_fk_column_name{};                   // joined
  std::string child_fk_meta_table_id{};                 // joined: the child table
  std::optional<std::string> child_fk_target_column{};  // joined
  std::string target_meta_column_id{};
  std::string target_column_name{};  // joined
  std::string aggregate_fn{};        // checked by the callers, stored as given
};

// The insert of RollupDefRepo::Create, on the caller's connection or
// transaction.
Status InsertRollupDef(sql::Executor& ex, const Context& ctx, const RollupDef& def);

class RollupDefRepo {
 public:
  // With `cache`, ListForTable answers from memory what it read since the
  // last change of the catalogue or its definitions.
  explicit RollupDefRepo(std::shared_ptr<sql::Db> db, std::shared_ptr<MetaCache> cache = nullptr)
      : db_(std::move(db)), cache_(std::move(cache)) {}
  Status Create(const Context& ctx, const RollupDef& def) const;
  Status Update(const Context& ctx, std::string_view column_id, std::string_view child_fk_column_id,
                std::string_view target_column_id, std::string_view aggregate_fn) const;
  Result<std::vector<RollupDef>> ListForTable(const Context& ctx, std::string_view table_id) const;
  // Names of the rollup columns that go through the given child foreign key.
  Result<std::vector<std::string>> ListDependentColumnNames(const Context& ctx,
                                                            std::string_view column_id) const;
  // Names of the rollup columns that aggregate the given child column.
  Result<std::vector<std::string>> ListTargetDependentColumnNames(const Context& ctx,
                                                                  std::string_view column_id) const;

 private:
  // ListForTable without the cache.
  Result<std::vector<RollupDef>> ReadForTable(const Context& ctx, std::string_view table_id) const;

  std::shared_ptr<sql::Db> db_;
  std::shared_ptr<MetaCache> cache_;
};

}  // namespace oxvane::metastore
