#pragma once

// The definitions of child-records columns and the child columns they show,
// keyed by the column's ID.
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

struct ChildRecordsDefColumn {
  std::string id{};
  std::string child_records_def_id{};
  std::string target_meta_column_id{};
  std::string target_column_name{};  // joined
  int64_t ordinal_position = 0;      // display order, from 0
};

// Lists the child rows whose foreign key points to the row.
struct ChildRecordsDef {
  std::string id{};
  std::string meta_column_id{};
  std::string column_name{};  // joined
  std::string child_fk_meta_column_id{};
  std::string child_fk_column_name{};                   // joined
  std::string child_fk_meta_table_id{};                 // joined
  std::optional<std::string> child_fk_target_column{};  // joined
  std::vector<ChildRecordsDefColumn> columns{};         // in display order
};

// The inserts of ChildRecordsDefRepo::Create (the definition, then its shown
// columns) inside the caller's transaction.
Status InsertChildRecordsDef(sql::Executor& tx, const Context& ctx, const ChildRecordsDef& def);

class ChildRecordsDefRepo {
 public:
  // With `cache`, ListForTable answers from memory what it read since the
  // last change of the catalogue or its definitions.
  explicit ChildRecordsDefRepo(std::shared_ptr<sql::Db> db,
                               std::shared_ptr<MetaCache> cache = nullptr)
      : db_(std::move(db)), cache_(std::move(cache)) {}
  // Writes the definition and its shown columns atomically; each entry's own
  // child_records_def_id is ignored in favour of def.id.
  Status Create(const Context& ctx, const ChildRecordsDef& def) const;
  // Replaces the foreign key and the shown columns (fresh IDs, ordinals 0, 1,
  // ...), atomically.
  Status Update(const Context& ctx, std::string_view column_id, std::string_view child_fk_column_id,
                std::span<const std::string> target_column_ids) const;
  // Each definition with its shown columns by ordinal.
  Result<std::vector<ChildRecordsDef>> ListForTable(const Context& ctx,
                                                    std::string_view table_id) const;
  // Names of the child-records columns that use the given column as foreign
  // key or show it; each name once.
  Result<std::vector<std::string>> ListDependentColumnNames(const Context& ctx,
                                                            std::string_view column_id) const;

 private:
  // ListForTable without the cache.
  Result<std::vector<ChildRecordsDef>> ReadForTable(const Context& ctx,
                                                    std::string_view table_id) const;

  std::shared_ptr<sql::Db> db_;
  std::shared_ptr<MetaCache> cache_;
};

}  // namespace oxvane::metastore
