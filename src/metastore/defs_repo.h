#pragma once

// Stores of the computed-column definitions: what a formula, lookup, rollup,
// child-records, links or attachment column computes, keyed by the column's
// ID, and the counters of auto-number columns. Each repository holds only the
// shared database handle and is safe for concurrent use.
//
// Fields marked "joined" are filled by the listings from the columns the
// definition names and are ignored by every write. Lists come in no defined
// order unless stated. Updates of a definition that does not exist fail with
// kErrColumnNotFound (unwrapped); other failures are wrapped with a prefix
// naming the step.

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

struct FormulaDef {
  std::string id{};
  std::string meta_column_id{};
  std::string column_name{};  // joined
  std::string expression{};
  std::vector<std::string> referenced_meta_column_ids{};
};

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

// A many-to-many link through a junction table; serves the links column on
// each side.
struct LinkDef {
  std::string id{};
  std::string meta_table_a_id{};
  std::string meta_column_a_id{};
  std::string column_a_name{};  // joined
  std::string meta_table_b_id{};
  std::string meta_column_b_id{};
  std::string column_b_name{};  // joined
  std::string junction_meta_table_id{};
  std::string junction_column_a_name{};
  std::string junction_column_b_name{};
};

struct AttachmentDef {
  std::string id{};
  std::string meta_column_id{};
  std::string column_name{};  // joined
  int64_t max_file_size_bytes = 0;
  std::vector<std::string> allowed_mime_types{};
  std::string storage_backend{};
  std::string created_at{};
};

class FormulaDefRepo {
 public:
  explicit FormulaDefRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}
  Status Create(const Context& ctx, const FormulaDef& def) const;
  Status UpdateExpression(const Context& ctx, std::string_view column_id,
                          std::string_view expression,
                          std::span<const std::string> referenced_column_ids) const;
  Result<std::vector<FormulaDef>> ListForTable(const Context& ctx, std::string_view table_id) const;

 private:
  std::shared_ptr<sql::Db> db_;
};

class LookupDefRepo {
 public:
  explicit LookupDefRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}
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
  std::shared_ptr<sql::Db> db_;
};

class RollupDefRepo {
 public:
  explicit RollupDefRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}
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
  std::shared_ptr<sql::Db> db_;
};

class ChildRecordsDefRepo {
 public:
  explicit ChildRecordsDefRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}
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
  std::shared_ptr<sql::Db> db_;
};

class LinkDefRepo {
 public:
  explicit LinkDefRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}
  Status Create(const Context& ctx, const LinkDef& def) const;
  // Links with the table on either side; a link of a table with itself once.
  Result<std::vector<LinkDef>> ListForTable(const Context& ctx, std::string_view table_id) const;
  // The link whose side A or side B column is the given column, or none.
  Result<std::optional<LinkDef>> FindByColumnID(const Context& ctx,
                                                std::string_view column_id) const;
  // Every table that serves as the junction table of some link.
  Result<std::set<std::string>> ListJunctionTableIDs(const Context& ctx) const;
  // The links whose junction table is the given table.
  Result<std::vector<LinkDef>> ListForJunctionTable(const Context& ctx,
                                                    std::string_view table_id) const;
  // No matching row is no failure.
  Status Delete(const Context& ctx, std::string_view id) const;

 private:
  std::shared_ptr<sql::Db> db_;
};

class AttachmentDefRepo {
 public:
  explicit AttachmentDefRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}
  Status Create(const Context& ctx, const AttachmentDef& def) const;
  Result<std::optional<AttachmentDef>> FindByColumnID(const Context& ctx,
                                                      std::string_view column_id) const;
  Result<std::vector<AttachmentDef>> ListForTable(const Context& ctx,
                                                  std::string_view table_id) const;

 private:
  std::shared_ptr<sql::Db> db_;
};

// Counters of auto-number columns, one per column.
class AutoNumberDefRepo {
 public:
  explicit AutoNumberDefRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}
  Status Create(const Context& ctx, std::string_view id, std::string_view column_id,
                int64_t next_value, std::string_view created_at) const;
  // Returns the column's next number and raises the counter by one, in one
  // statement, so concurrent claims never share a number. A column without a
  // counter gives kErrColumnNotFound.
  Result<int64_t> ClaimNext(const Context& ctx, std::string_view column_id) const;

 private:
  std::shared_ptr<sql::Db> db_;
};

inline FormulaDefRepo NewFormulaDefRepo(std::shared_ptr<sql::Db> db) {
  return FormulaDefRepo(std::move(db));
}
inline LookupDefRepo NewLookupDefRepo(std::shared_ptr<sql::Db> db) {
  return LookupDefRepo(std::move(db));
}
inline RollupDefRepo NewRollupDefRepo(std::shared_ptr<sql::Db> db) {
  return RollupDefRepo(std::move(db));
}
inline ChildRecordsDefRepo NewChildRecordsDefRepo(std::shared_ptr<sql::Db> db) {
  return ChildRecordsDefRepo(std::move(db));
}
inline LinkDefRepo NewLinkDefRepo(std::shared_ptr<sql::Db> db) {
  return LinkDefRepo(std::move(db));
}
inline AttachmentDefRepo NewAttachmentDefRepo(std::shared_ptr<sql::Db> db) {
  return AttachmentDefRepo(std::move(db));
}
inline AutoNumberDefRepo NewAutoNumberDefRepo(std::shared_ptr<sql::Db> db) {
  return AutoNumberDefRepo(std::move(db));
}

}  // namespace oxvane::metastore
