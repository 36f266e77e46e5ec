#pragma once

// The evaluation of each computed-column kind over one page of records, as
// Evaluator::Apply runs them and as summaries and display columns call them
// with single definitions. Every kind writes one value per definition into
// every record under the column's name; list-valued kinds write null only
// where the caller may not read the table the list comes from.
// The first error of a step is returned (values already written stay); a
// module failure or a definition the database refuses is logged, never
// returned.

#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "compute/evaluator.h"
#include "compute/formula.h"
#include "compute/record.h"
#include "compute/related_rows.h"
#include "lib/base/context.h"
#include "lib/base/status.h"
#include "lib/sql/sql.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/rollup_def_repo.h"
#include "query/dialect.h"
#include "records/table_model.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::compute {

// The referenced row's column, null without a match or when `access` does not
// let the caller read the referenced table.
Status EvaluateLookups(const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
                       const metastore::MetaRepo& meta, const records::TableReadAccess& access,
                       const std::vector<metastore::LookupDef>& defs, Records& records,
                       const modulehost::Registry* modules);

// The aggregate over the child rows pointing at the record (0 for COUNT and SUM
// without rows, else null); MIN and MAX over a foreign key also get its label.
// Null when the caller may not read the child table; no label when the caller
// may not read the referenced one.
Status EvaluateRollups(const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
                       const metastore::MetaRepo& meta, const records::TableReadAccess& access,
                       const std::vector<metastore::RollupDef>& defs, Records& records,
                       const modulehost::Registry* modules);

// The child rows pointing at the record (at most kMaxChildRowsPerRecord each);
// null when the caller may not read the child table.
Status EvaluateChildRecordsDefs(const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
                                const metastore::MetaRepo& meta,
                                const records::TableReadAccess& access,
                                const std::vector<metastore::ChildRecordsDef>& defs,
                                Records& records, const modulehost::Registry* modules);

// "_fk_display" labels of the foreign-key columns among `columns`; none for a
// column whose referenced table the caller may not read.
Status EvaluateFKDisplayValues(const Context& ctx, const EvaluatorDeps& deps, sql::Db& pool,
                               const query::Dialect& dialect,
                               const std::vector<metastore::MetaColumn>& columns, Records& records,
                               const records::TableReadAccess& access, FormulaCache* cache);

// The values of a computed display column of `table` (by the columns and
// definitions of its model) for the rows whose `key_column` is among `keys`,
// by MatchKey of the key.
Result<KeyedValues> FetchComputedDisplayValues(
    const Context& ctx, const EvaluatorDeps& deps, sql::Db& pool, const query::Dialect& dialect,
    const metastore::MetaTable& table, std::string_view key_column,
    const metastore::MetaColumn& display, const std::vector<boost::json::value>& keys,
    const records::TableReadAccess& access, FormulaCache* cache);

// The linked rows of every links column of the table of `model`. Null when
// the caller may not read the linked table.
Status EvaluateLinks(const Context& ctx, const EvaluatorDeps& deps, sql::Db& pool,
                     const query::Dialect& dialect, const records::TableModel& model,
                     Records& records, const records::TableReadAccess& access, FormulaCache* cache);

// The files linked to each attachment cell of the table of `model`.
Status EvaluateAttachments(const Context& ctx, const EvaluatorDeps& deps,
                           const records::TableModel& model, Records& records);

}  // namespace oxvane::compute
