/*
 * Turns one list request into a CSV download in two phases, divided by the status line. The table,
 * plan, source, filter and first page are all settled before a byte goes out, so a failure there
 * still returns an ordinary error. Then the header row and first page are sent, and a loop reads,
 * computes, formats and writes one page at a time, reusing a single text buffer.
 */
#include "api/tables/record_export_handler.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/tables/record_list_steps.h"
#include "auth/read_access.h"
#include "lib/base/strings.h"
#include "records/csv.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

// Appends to `out` without clearing it, so the caller can put the header row in front. Cells
// follow the order of `columns`, not of the record, and a record without a column's key is
// formatted as null, which keeps the cells of each row aligned with the header.
void AppendCSVRecords(std::string* out, const records::Records& page,
                      const std::vector<const metastore::MetaColumn*>& columns) {
  static const json::Value kNull;
  for (const auto& r : page) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out->push_back(',');
      const json::Value* v = r.if_contains(columns[i]->column_name);
      records::AppendCSVField(
          out, records::FormatCSVCell(v ? *v : kNull, columns[i]->field_kind.value()));
    }
    out->push_back('\n');
  }
}

}  // namespace

RecordExportHandler::RecordExportHandler(Deps deps) : d_(std::move(deps)) {}

Status RecordExportHandler::ExportRecordsCSV(http::Request& req, http::ResponseWriter& w) {
  const Context& ctx = req.ctx;
  OX_ASSIGN_OR_RETURN(ListedTable loaded,
                      LoadListedTable(req, d_.store, records::Purpose::kExport));
  const ListedTable* t = &loaded;
  const records::TableColumns& cols = t->columns;
  OX_ASSIGN_OR_RETURN(records::ListPlan plan,
                      PlanListRequest(req, d_.views, *t, records::Purpose::kExport));
  OX_ASSIGN_OR_RETURN(datasource::OpenedSource source, OpenListedSource(ctx, d_.store, t->table));
  // Only the filter rewrite, the page reads and the computed columns are
  // used: the export never takes the in-memory path, so its bounds stay the
  // defaults.
  const recordstore::RecordListRun run = d_.store.ListRun(*t->model, records::Purpose::kExport,
                                                          source, auth::ReadAccessFromContext(req));

  // Pages are cut with LIMIT and OFFSET, so every page must see the rows in the
  // same order.
  const std::vector<query::SortSpec> sorts = run.PageSorts(plan);
  // The filter is moved out of the plan here, so PageSorts has to read the plan first; below, only
  // `plan.view` is still used.
  OX_ASSIGN_OR_RETURN(query::FilterNode filter, run.ResolveFilter(ctx, std::move(plan.db_filter)));

  // Reading is kept apart from computing so that the first page can answer with a different error
  // for each. Later pages go through `fetch`, where both failures end in the same abort.
  auto read_page = [&](int64_t offset) -> Result<records::Records> {
    return run.ReadRows(ctx, filter, sorts, static_cast<uint64_t>(records::kCsvExportPageSize),
                        offset);
  };
  auto fetch = [&](int64_t offset) -> Result<records::Records> {
    OX_ASSIGN_OR_RETURN(records::Records page, read_page(offset));
    OX_RETURN_IF_ERROR(run.Compute(ctx, page));
    return page;
  };

  auto first = read_page(0);
  if (!first.ok()) return wire::Fail(wire::kQueryFailed, first.status());
  if (Status st = run.Compute(ctx, *first); !st.ok()) {
    return wire::Fail(wire::kComputeFailed, st);
  }
  const std::vector<metastore::ViewColumn> no_view_columns;
  auto exported = records::ResolveExportColumns(
      cols.all, plan.view && plan.view->columns ? *plan.view->columns : no_view_columns);

  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition",
                 fmt::format("attachment; filename={}", Quote(t->table.table_name + ".csv")));
  w.WriteHeader(200);
  // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding. It belongs
  // only at the very start of the download.
  std::string out = "\xEF\xBB\xBF";
  for (size_t i = 0; i < exported.size(); ++i) {
    if (i > 0) out.push_back(',');
    records::AppendCSVField(&out, exported[i]->EffectiveName());
  }
  out.push_back('\n');
  AppendCSVRecords(&out, *first, exported);
  w.Write(out);
  w.Flush();

  int64_t read = static_cast<int64_t>(first->size());
  // A short page is the last one. A full page may be too: with pages of 100 and 200 rows in total,
  // the read at offset 200 comes back empty and ends the loop.
  bool more = read == records::kCsvExportPageSize;
  first->clear();
  while (more && read < records::kCsvExportRowLimit) {
    auto page = fetch(read);
    if (!page.ok()) {
      // The status line is gone: end the connection so the client sees a broken
      // download instead of a complete-looking shorter file.
      throw http::AbortResponse(fmt::format("csv export of table {} failed after {} rows: {}",
                                            t->table.id, read, page.status().message()));
    }
    if (page->empty()) break;
    out.clear();
    AppendCSVRecords(&out, *page, exported);
    w.Write(out);
    w.Flush();
    // `read` is both the row count and the next OFFSET, so it advances by the rows received.
    read += static_cast<int64_t>(page->size());
    more = static_cast<int64_t>(page->size()) == records::kCsvExportPageSize;
  }
  return Status();
}

}  // namespace oxvane::handlers
