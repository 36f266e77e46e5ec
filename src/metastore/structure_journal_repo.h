#pragma once

// The journal of structure changes under way: a row is written before a
// change's DDL runs and removed once the change and the metadata it needs are
// complete, so a row that outlives its request (the process died, or the
// request could not undo its DDL) tells the next start or synchronisation of
// the data source what to finish or undo (datasource::StructureChanges).
//
// Holds only the shared database handle: safe for concurrent use. Failures are
// wrapped with a prefix naming the step.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::metastore {

// What a change left unfinished asks for:
// the catalogue refreshed (a column added or dropped, which stays so);
inline constexpr std::string_view kStepRefresh = "refresh";
// the same, then the table, which the system made, marked "created_by_tool";
inline constexpr std::string_view kStepKeepTable = "keep_table";
// a table or column that only makes sense with what follows it (a junction
// table, a CSV import's table, an auto-number or foreign-key column): dropped
// again, then the catalogue refreshed.
inline constexpr std::string_view kStepUndoTable = "undo_table";
inline constexpr std::string_view kStepUndoColumn = "undo_column";

struct StructureStep {
  std::string id;
  std::string data_source_id;
  std::string kind;  // one of kStep*
  std::string schema_name;
  std::string table_name;
  std::optional<std::string> column_name;  // for the column kinds
  std::string created_at;
};

class StructureJournalRepo {
 public:
  explicit StructureJournalRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  Status Add(const Context& ctx, const StructureStep& step) const;
  // Removing a row that is not there succeeds.
  Status Remove(const Context& ctx, std::string_view id) const;
  Status SetKind(const Context& ctx, std::string_view id, std::string_view kind) const;
  // Oldest first.
  Result<std::vector<StructureStep>> ListForDataSource(const Context& ctx,
                                                       std::string_view data_source_id) const;
  // The data sources that have rows, in no defined order.
  Result<std::vector<std::string>> ListDataSourceIDs(const Context& ctx) const;
  // Whether what completes a step of an undo kind is stored: a links
  // definition over the table as its junction, or the column as an
  // auto-number or app-managed foreign-key column. Such a step finished but
  // for its journal row, and is kept.
  Result<bool> DefinitionStored(const Context& ctx, const StructureStep& step) const;

 private:
  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
