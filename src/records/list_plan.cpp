#include "records/list_plan.h"

#include <utility>

#include "metastore/view_pruning.h"
#include "wire/errors.h"

namespace oxvane::records {

Result<ListPlan> PlanList(const TableColumns& columns, const ListParams& params,
                          const ViewLoader& load_view, Purpose purpose) {
  const bool with_summary = purpose == Purpose::kList;
  ListPlan plan;
  if (purpose == Purpose::kList) {
    auto fields = ParseFields(params.fields, columns);
    if (!fields.ok()) return wire::Fail(wire::kInvalidFields, fields.status());
    plan.fields = std::move(*fields);
  }
  OX_ASSIGN_OR_RETURN(plan.view, load_view());
  // A column the database dropped or renamed since the view was saved is
  // left out rather than asked for.
  if (plan.view) metastore::DropGoneColumns(*plan.view, columns.all);
  const metastore::View* view = plan.view ? &*plan.view : nullptr;
  std::vector<std::string> group_by;
  if (view != nullptr) {
    plan.filter = view->filters;
    plan.sorts = view->sorts.value_or(std::vector<query::SortSpec>{});
    group_by = view->group_by.value_or(std::vector<std::string>{});
  }
  plan.page = ParsePagination(params.limit, params.offset,
                              view != nullptr ? view->page_size : std::nullopt);
  if (params.sort) {
    auto s = ParseSort(*params.sort, columns.sortable);
    if (!s.ok()) return wire::Fail(wire::kInvalidSort, s.status());
    plan.sorts = std::move(*s);
  }
  if (params.where) {
    auto f = ParseWhere(*params.where, columns.filterable);
    if (!f.ok()) return wire::Fail(wire::kInvalidWhere, f.status());
    plan.filter = std::move(*f);
  }
  if (params.group_by) {
    auto g = ParseGroupBy(*params.group_by, columns.groupable);
    if (!g.ok()) return wire::Fail(wire::kInvalidGroupBy, g.status());
    group_by = std::move(*g);
  }
  if (with_summary && params.summary) {
    auto s = ParseSummary(*params.summary, columns.summarizable);
    if (!s.ok()) return wire::Fail(wire::kInvalidSummary, s.status());
    plan.summaries = s->value_or(Summaries{});
  } else if (with_summary && view != nullptr && view->summaries) {
    // The view's stored names are read here; one that names no function
    // fails the list as that summary's fault.
    for (const auto& [name, fn] : *view->summaries) {
      Result<query::AggregateFn> typed = query::ReadAggregateFn(fn);
      if (!typed.ok()) {
        return wire::Fail(wire::kSummaryFailed,
                          fmt::format("summary of {}: {}", name, typed.status().message()));
      }
      plan.summaries.emplace(name, *typed);
    }
  }

  // The export's columns take no formula column, but a view's stored order
  // may still name one; the export leaves it to the database as it always did.
  plan.in_memory =
      purpose == Purpose::kList && (FilterReferencesAny(columns.formulas, plan.filter) ||
                                    SortReferencesAny(columns.formulas, plan.sorts));
  if (plan.in_memory && (!group_by.empty() || !plan.summaries.empty())) {
    return wire::Fail(
        wire::kComputedFilterUnsupported,
        "sorting or filtering by a formula column can't be combined with group_by or summary");
  }
  std::vector<query::SortSpec> requested = plan.sorts;
  plan.keyless = !AddDefaultOrder(columns, &plan.sorts);

  plan.db_filter = TranslateFilterColumns(columns.column_of, plan.filter);
  plan.groups = TranslateGroupByColumns(columns.column_of, group_by);
  std::vector<query::SortSpec> sorts =
      TranslateSortColumns(columns.column_of, plan.keyless ? requested : plan.sorts);
  plan.db_sorts.reserve(plan.groups.size() + sorts.size());
  for (const auto& g : plan.groups) plan.db_sorts.push_back(query::SortSpec{g, false});
  plan.db_sorts.insert(plan.db_sorts.end(), sorts.begin(), sorts.end());
  return plan;
}

}  // namespace oxvane::records
