#pragma once

// Writes that must change a column row and its definition together: a new
// computed column with its definition, a links pair with its link definition,
// a lookup or rollup re-pointed along with the UI type that follows its target,
// and an auto-number counter with the field kind that makes record creation
// claim from it. Each runs in one immediate transaction, so no computed column
// ever exists without its definition, and two additions to one table are
// serialised: the second sees the first's name and position.
//
// Holds only the shared database handle; safe for concurrent use.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/auto_number_def_repo.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/rollup_def_repo.h"

namespace oxvane::metastore {

// The definition written beside a new computed column; its meta_column_id is
// taken from the column.
using ColumnDefinition = std::variant<FormulaDef, LookupDef, RollupDef, ChildRecordsDef>;

// True when a column of `columns` is named `name` or shows it as its effective
// name: record answers key columns by effective name, so two columns answering
// to one name would hide one of them.
bool NameTaken(std::span<const MetaColumn> columns, std::string_view name);

// A new computed column of the table with the given kind and UI type: a new ID,
// "virtual", nullable, no key, no display settings; its positions are set when
// it is written.
MetaColumn NewComputedColumn(std::string_view table_id, std::string_view name, FieldKind field_kind,
                             schema::ColumnUIType ui_type);

class ComputedColumnRepo {
 public:
  explicit ComputedColumnRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  // Inserts `column` into its table with ordinal and display position equal to
  // the table's column count plus 1, and then `def`. A name already taken in
  // the table (NameTaken) gives kErrDuplicateColumnName and writes nothing.
  // Returns the column as written.
  Result<MetaColumn> Create(const Context& ctx, MetaColumn column,
                            const ColumnDefinition& def) const;

  // Inserts the side-A column, the side-B column and `link` (its column IDs
  // taken from the two). Each column's position is its table's column count
  // before the call plus 1, so a link of a table with itself puts both at the
  // same position. A name already taken on its side, or the same name twice on
  // one table, gives kErrDuplicateColumnName and writes nothing.
  Result<std::pair<MetaColumn, MetaColumn>> CreateLinkPair(const Context& ctx, MetaColumn a,
                                                           MetaColumn b, LinkDef link) const;

  // Sets the lookup's UI type and re-points its definition; a column without a
  // lookup definition gives kErrColumnNotFound and changes nothing.
  Status UpdateLookup(const Context& ctx, std::string_view column_id,
                      const schema::ColumnUIType& ui_type, std::string_view fk_column_id,
                      std::string_view target_column_id) const;
  // The same for a rollup.
  Status UpdateRollup(const Context& ctx, std::string_view column_id,
                      const schema::ColumnUIType& ui_type, std::string_view child_fk_column_id,
                      std::string_view target_column_id, std::string_view aggregate_fn) const;

  // Creates the column's counter at `next_value` and only then gives the column
  // the field kind "auto_number", so a record created at any moment either
  // claims from an existing counter or leaves the column alone. A missing
  // column gives kErrColumnNotFound and writes nothing.
  Status EnableAutoNumber(const Context& ctx, std::string_view counter_id,
                          std::string_view column_id, int64_t next_value,
                          std::string_view created_at) const;

 private:
  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
