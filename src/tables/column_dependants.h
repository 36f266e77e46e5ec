#pragma once

// What stands in the way of dropping a column: every definition that would
// otherwise go on naming it. Dropping is refused while any remain, so no
// stored formula, lookup, rollup, child-records or link definition and no
// saved view is left pointing at a column that no longer exists.

#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/rollup_def_repo.h"
#include "metastore/view_repo.h"
#include "query/filter.h"

namespace oxvane::tables {

// The stores the look-up reads; they must outlive the call.
struct DependantStores {
  const metastore::MetaRepo& meta;
  const metastore::FormulaDefRepo& formulas;
  const metastore::LookupDefRepo& lookups;
  const metastore::RollupDefRepo& rollups;
  const metastore::ChildRecordsDefRepo& child_records;
  const metastore::LinkDefRepo& links;
  const metastore::ViewRepo& views;
};

// The dependants of `column` (of `table`), each once, in this order: lookup
// columns through it as foreign key, rollup columns through it as child
// foreign key, child-records columns using or showing it (each by its column
// name), then formula columns whose compiled program reads it (a word inside a
// string literal reads nothing), lookup columns
// showing it, rollup columns aggregating it, links columns whose junction
// column it is, and views ("view <quoted name>") whose filter, sort, grouping or
// summaries name its effective name. Dropping a links column drops its
// partner on the other side as well, so the partner's dependants count too.
// A failing read returns its error.
Result<std::vector<std::string>> ListDropDependants(const Context& ctx,
                                                    const DependantStores& stores,
                                                    const metastore::MetaTable& table,
                                                    const metastore::MetaColumn& column);

// True when the tree has a leaf testing `name`.
bool FilterNamesColumn(const query::FilterNode& node, std::string_view name);

// True when the view's filter, sorts, grouping or summaries name `name`.
bool ViewNamesColumn(const metastore::View& view, std::string_view name);

}  // namespace oxvane::tables
