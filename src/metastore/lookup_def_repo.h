#pragma once

// The definitions of lookup columns, keyed by the column's ID.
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

// Shows a column of the row that a foreign key of the same table points to.
struct LookupDef {
  std::string id{};
  std::string meta_column_id{};
  std::string column_name{};  // joined
  std::string fk_meta_column_id{};
  std::string fk_column_name{};                     // joined
  std::optional<std::string> fk_target_table_id{};  // joined
  std::optional<std::string> fk_target_column{};    // joined
  std::string target_meta_column_id{};
  std::string target_column_name{};  // joined
};

// The insert of LookupDefRepo::Create, on the caller's connection or
// transaction.
Status InsertLookupDef(sql::Executor& ex, const Context& ctx, const LookupDef& def);

class LookupDefRepo {
 public:
  // With `cache`, ListForTable answers from memory what it read since the
  // last change of the catalogue or its definitions.
  explicit LookupDefRepo(std::shared_ptr<sql::Db> db, std::shared_ptr<MetaCache> cache = nullptr)
      : db_(std::move(db)), cache_(std::move(cache)) {}
  Status Create(const Context& ctx, const LookupDef& def) const;
  Status Update(const Context& ctx, std::string_view column_id, std::string_view fk_column_id,
                std::string_view target_column_id) const;
  // Definitions whose foreign-key or target column no longer exists are left out.
  Result<std::vector<LookupDef>> ListForTable(const Context& ctx, std::string_view table_id) const;
  // Names of the lookup columns that go through the given foreign-key column.
  Result<std::vector<std::string>> ListDependentColumnNames(const Context& ctx,
                                                            std::string_view column_id) const;
  // Names of the lookup columns that show the given column of their target.
  Result<std::vector<std::string>> ListTargetDependentColumnNames(const Context& ctx,
                                                                  std::string_view column_id) const;

 private:
  // ListForTable without the cache.
  Result<std::vector<LookupDef>> ReadForTable(const Context& ctx, std::string_view table_id) const;

  std::shared_ptr<sql::Db> db_;
  std::shared_ptr<MetaCache> cache_;
};

}  // namespace oxvane::metastore
