/*
 * Turns a listing request into what running it needs: a table model, a query plan and an opened
 * data source. The table that LoadListedTable returns feeds the other two steps, PlanListRequest
 * through its columns and id, OpenListedSource through its metadata. Each step maps its failures
 * to catalogue errors, so a caller can return them unchanged.
 */
#include "api/tables/record_list_steps.h"

#include <optional>
#include <string>
#include <utility>

#include "api/datasources/source_failure.h"
#include "auth/context.h"
#include "wire/errors.h"

namespace oxvane::handlers {
namespace {

constexpr std::string_view kNoColumns =
    "table has no known columns \xe2\x80\x94 try syncing the data source first";

// The list parameters of a request, as the plan reads them.
records::ListParams ListParamsOf(const http::Request& req) {
  // Keeps an absent parameter apart from an empty one: "?sort=" gives an empty string, no "sort"
  // at all gives nullopt. The last three fields below are passed without that distinction.
  auto optional = [&](std::string_view name) -> std::optional<std::string> {
    if (!req.HasQuery(name)) return std::nullopt;
    return req.Query(name);
  };
  return records::ListParams{.sort = optional("sort"),
                             .where = optional("where"),
                             .group_by = optional("group_by"),
                             .summary = optional("summary"),
                             .fields = req.Query("fields"),
                             .limit = req.Query("limit"),
                             .offset = req.Query("offset")};
}

}  // namespace

Result<ListedTable> LoadListedTable(const http::Request& req, const recordstore::RecordStore& store,
                                    records::Purpose purpose) {
  const std::string table_id = req.Param("tableId");
  // Preset so that a failure which leaves the step untouched is answered as a failed lookup; only
  // kColumns selects the other error.
  records::ModelStep failed_at = records::ModelStep::kTable;
  Result<std::shared_ptr<const records::TableModel>> loaded =
      store.Model(req.ctx, table_id, auth::GuardTableFromContext(req, table_id), &failed_at);
  if (!loaded.ok()) {
    if (failed_at == records::ModelStep::kColumns) {
      return wire::Fail(wire::kListColumnsFailed, loaded.status());
    }
    return wire::Fail(wire::kLookupFailed, loaded.status());
  }
  std::shared_ptr<const records::TableModel> model = std::move(*loaded);
  // A successful load may still hold a null model. This has to be checked before ListedTable is
  // built, since its constructor dereferences the pointer.
  if (!model) return wire::Fail(wire::kNotFound, "table not found");
  ListedTable t(std::move(model), purpose);
  if (t.columns.real_columns.empty()) return wire::Fail(wire::kNoColumns, std::string(kNoColumns));
  return t;
}

Result<records::ListPlan> PlanListRequest(const http::Request& req,
                                          const metastore::ViewRepo& views, const ListedTable& t,
                                          records::Purpose purpose) {
  // Handed to PlanList as a callback, so view errors arise only if the plan asks for the view. It
  // captures by reference and must not outlive this call.
  auto load_view = [&]() -> Result<std::optional<metastore::View>> {
    std::string view_id = req.Query("view");
    if (view_id.empty()) return std::optional<metastore::View>();
    auto view = views.Get(req.ctx, view_id);
    if (!view.ok()) {
      if (view.status().Is(metastore::kErrViewNotFound)) {
        return wire::Fail(wire::kViewNotFound, "view not found");
      }
      // A stored filter naming an operator outside the eleven is the view's
      // fault, not the store's: no statement can be built from it.
      if (view.status().Is(query::kErrUnsupportedFilterOp)) {
        return wire::Fail(wire::kQueryBuildFailed, view.status());
      }
      return wire::Fail(wire::kLookupFailed, view.status());
    }
    // The view id comes from the query and the table from the path, so they can disagree. Without
    // this check a view of table B would be planned against the columns of table A.
    if (view->meta_table_id != t.table.id) {
      return wire::Fail(wire::kViewMismatch, "view does not belong to this table");
    }
    return std::optional<metastore::View>(std::move(*view));
  };
  return records::PlanList(t.columns, ListParamsOf(req), load_view, purpose);
}

Result<datasource::OpenedSource> OpenListedSource(const Context& ctx,
                                                  const recordstore::RecordStore& store,
                                                  const metastore::MetaTable& table) {
  // Open reports through this how far it got; a failure that leaves it unset counts as a failed
  // lookup.
  datasource::OpenStep step = datasource::OpenStep::kLookup;
  Result<datasource::OpenedSource> opened = store.Open(ctx, table, &step);
  if (opened.ok()) return opened;
  // The reads answer a store that cannot say where the table's data lives as
  // they answer a data source that is gone.
  if (step == datasource::OpenStep::kLookup) {
    // The store's own message is dropped here in favour of the fixed text.
    return wire::Fail(wire::kInconsistentState, datasource::kErrTableSourceMissing.text());
  }
  return SourceFailure(opened.status(), step);
}

}  // namespace oxvane::handlers
