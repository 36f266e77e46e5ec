#pragma once

// What one record-list request reads, decided before anything is read: the
// plan the run stage (recordstore/list_run.h) carries out and the CSV export
// follows too.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "metastore/view_repo.h"
#include "query/filter.h"
#include "query/sort.h"
#include "records/params.h"

namespace oxvane::records {

// The list parameters of a request as their query text; an absent parameter is
// an empty optional (an empty `sort` clears the view's sorts, an absent one
// keeps them).
struct ListParams {
  std::optional<std::string> sort;
  std::optional<std::string> where;
  std::optional<std::string> group_by;
  std::optional<std::string> summary;
  std::string fields;
  std::string limit;
  std::string offset;
};

struct ListPlan {
  // The saved view whose defaults the parameters override.
  std::optional<metastore::View> view;
  std::optional<FieldSelection> fields;
  // Effective names: the in-memory path filters and sorts records that carry
  // them.
  query::FilterNode filter;
  std::vector<query::SortSpec> sorts;
  // Column names: the statements' forms. The sorts start with the groups.
  query::FilterNode db_filter;
  std::vector<query::SortSpec> db_sorts;
  std::vector<std::string> groups;
  // Effective name -> aggregate function.
  Summaries summaries;
  Page page;
  // A formula column is filtered or sorted by: the whole table is read and
  // computed, then filtered, sorted and cut in memory.
  bool in_memory = false;
  // The table has no primary key: `sorts` end in every real column, and the
  // statements end `db_sorts` with query::AppendRowOrder instead, since not
  // every column type can be ordered by every database.
  bool keyless = false;
};

// Reads the request's saved view (none: an empty optional); its errors are the
// plan's.
using ViewLoader = std::function<Result<std::optional<metastore::View>>()>;

// The plan of `params` over the defaults of the view `load_view` gives, for
// the list (kList: `fields` and summaries read) or the CSV export (kExport:
// both ignored). The sorts end in the primary key (AddDefaultOrder). Errors
// (catalogue, in this order): 400 `invalid_fields`, the loader's, 400
// `invalid_sort`, `invalid_where`, `invalid_group_by`, `invalid_summary`,
// `computed_filter_unsupported`.
Result<ListPlan> PlanList(const TableColumns& columns, const ListParams& params,
                          const ViewLoader& load_view, Purpose purpose);

}  // namespace oxvane::records
