/*
 * Answers the record list and the single-record read. Both handlers load the table's metadata
 * first, check what the request asks for against its columns, and only then open the data source
 * and query it. Each step returns a Result, and the first failure, made by wire::Fail, ends the
 * handler before anything is written to the response. Request mistakes such as an unknown field
 * are therefore reported without a connection to the user's database.
 */
#include "api/tables/records_handler.h"

#include <algorithm>
#include <utility>

#include "auth/context.h"
#include "datasource/open_pool.h"
#include "lib/json/json.h"
#include "query/read_statements.h"
#include "records/rows.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

constexpr std::string_view kNoColumns =
    "table has no known columns \xe2\x80\x94 try syncing the data source first";

// The list parameters of a request, as the plan reads them.
records::ListParams ListParamsOf(const http::Request& req) {
  // Keeps a missing parameter apart from an empty one: "sort=" gives an empty string, which clears
  // a saved view's order, while no sort at all gives nullopt and leaves the view's order in force.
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

RecordHandler::RecordHandler(Deps deps) : d_(std::move(deps)) {}

Result<RecordHandler::Loaded> RecordHandler::LoadTable(const http::Request& req,
                                                       records::Purpose purpose) const {
  const Context& ctx = req.ctx;
  const std::string table_id = req.Param("tableId");
  std::optional<metastore::MetaTable> table;
  // A table already judged for this request is copied from the context, which saves the metadata
  // lookup; otherwise the repository is asked and may succeed with no table.
  if (const metastore::MetaTable* judged = auth::GuardTableFromContext(req, table_id)) {
    table = *judged;
  } else {
    auto found = d_.meta_repo.GetTable(ctx, table_id);
    if (!found.ok()) return wire::Fail(wire::kLookupFailed, found.status());
    table = std::move(*found);
  }
  if (!table) return wire::Fail(wire::kNotFound, "table not found");
  auto columns = d_.meta_repo.ListColumnsForTable(ctx, table_id);
  if (!columns.ok()) return wire::Fail(wire::kListColumnsFailed, columns.status());
  Loaded t{std::move(*table), records::TableColumns::Build(std::move(*columns), purpose)};
  // Checked after Build, which sorts out the real columns. Callers build their SELECT from
  // real_columns and rely on it not being empty.
  if (t.columns.real_columns.empty()) return wire::Fail(wire::kNoColumns, std::string(kNoColumns));
  return t;
}

Result<records::ListPlan> RecordHandler::PlanList(const http::Request& req, const Loaded& t,
                                                  records::Purpose purpose) const {
  // Handed to the plan as a callback. An absent or empty "view" is a success without a view, so
  // callers must tell that apart from a failed lookup.
  auto load_view = [&]() -> Result<std::optional<metastore::View>> {
    std::string view_id = req.Query("view");
    if (view_id.empty()) return std::optional<metastore::View>();
    auto view = d_.views.Get(req.ctx, view_id);
    if (!view.ok()) {
      if (view.status().Is(metastore::kErrViewNotFound)) {
        return wire::Fail(wire::kViewNotFound, "view not found");
      }
      return wire::Fail(wire::kLookupFailed, view.status());
    }
    // The lookup goes by view id alone, so the owner is compared here; otherwise a view of another
    // table would be applied to these columns.
    if (view->meta_table_id != t.table.id) {
      return wire::Fail(wire::kViewMismatch, "view does not belong to this table");
    }
    return std::optional<metastore::View>(std::move(*view));
  };
  return records::PlanList(t.columns, ListParamsOf(req), load_view, purpose);
}

// The order decides which error a request gets: the data source record comes first, then the pool,
// then the dialect, which needs the record's db_type.
Result<RecordHandler::Source> RecordHandler::OpenSource(const Context& ctx,
                                                        const metastore::MetaTable& table) const {
  auto ds = datasource::LoadDataSource(ctx, d_.ds_repo, table.data_source_id);
  if (!ds.ok()) {
    return wire::Fail(wire::kInconsistentState, "table references a missing data source");
  }
  auto pool = datasource::OpenPool(ctx, d_.manager, d_.enc_key, *ds);
  if (!pool.ok()) {
    return wire::Fail(wire::kConnectionFailed, pool.status());
  }
  auto dialect = query::DialectFor(ds->db_type);
  if (!dialect.ok()) {
    return wire::Fail(wire::kUnsupportedDBType, 500, dialect.status());
  }
  return Source{std::move(*pool), std::move(*dialect)};
}

// Hands over the pool by dereference, so Records keeps both t and src in locals until Run has
// returned.
RecordListRun RecordHandler::ListRun(const Loaded& t, const Source& src) const {
  return RecordListRun({.table = t.table,
                        .columns = t.columns,
                        .pool = *src.pool,
                        .dialect = src.dialect,
                        .computed = d_.computed,
                        .in_memory_row_limit = d_.in_memory_row_limit,
                        .in_memory_bytes = d_.in_memory_bytes,
                        .in_memory_time_limit = d_.in_memory_time_limit});
}

Status RecordHandler::Records(http::Request& req, http::ResponseWriter& w) {
  const Context& ctx = req.ctx;
  OX_ASSIGN_OR_RETURN(Loaded t, LoadTable(req, records::Purpose::kList));
  OX_ASSIGN_OR_RETURN(records::ListPlan plan, PlanList(req, t, records::Purpose::kList));
  OX_ASSIGN_OR_RETURN(Source src, OpenSource(ctx, t.table));
  OX_ASSIGN_OR_RETURN(RecordListAnswer answer, ListRun(t, src).Run(ctx, plan));
  // Room for the page and the few keys around it, so the page's text is
  // copied once.
  std::string text;
  text.reserve(answer.records.text.size() + 512);
  json::WriteTo(&text, answer);
  wire::WriteJSONText(w, 200, std::move(text));
  return Status();
}

Status RecordHandler::GetRecord(http::Request& req, http::ResponseWriter& w) {
  const Context& ctx = req.ctx;
  OX_ASSIGN_OR_RETURN(Loaded loaded, LoadTable(req, records::Purpose::kList));
  Loaded* t = &loaded;
  const records::TableColumns& cols = t->columns;
  // The path carries one key value, so a table without exactly one usable key column is refused
  // before its fields are parsed.
  auto pk = metastore::SinglePrimaryKeyColumn(cols.all);
  if (!pk.ok()) return wire::Fail(wire::kNotReadable, pk.status());
  auto fields = records::ParseFields(req.Query("fields"), cols);
  if (!fields.ok()) return wire::Fail(wire::kInvalidFields, fields.status());
  OX_ASSIGN_OR_RETURN(Source source, OpenSource(ctx, t->table));
  const Source* src = &source;
  const std::optional<records::FieldSelection>& sel = *fields;
  // With fields=name only that column is read and the computed step is skipped. A selection that
  // needs computing, or none at all, reads every real column, because formulas may refer to
  // columns that were not asked for.
  const bool narrow = sel.has_value() && !sel->needs_compute;
  const std::vector<std::string>& read = narrow ? sel->physical : cols.real_columns;
  auto stmt = query::BuildSelectRecords(
      src->dialect, t->table.schema_name, t->table.table_name, read,
      query::Leaf(pk->column_name, "eq", json::Value(req.Param("pk"))), {}, 1, 0);
  if (!stmt.ok()) return wire::Fail(wire::kQueryBuildFailed, stmt.status());
  auto rows = records::QueryRows(ctx, *src->pool, *stmt);
  if (!rows.ok()) return wire::Fail(wire::kQueryFailed, rows.status());
  if (rows->empty()) return wire::Fail(wire::kNotFound, "record not found");
  // The empty check above makes this safe for front() below; it can only drop rows, never add a
  // blank one.
  rows->resize(1);
  if (!narrow && d_.computed != nullptr) {
    Status st = d_.computed->Apply(ctx, *src->pool, src->dialect, t->table.id, cols.all, *rows);
    if (!st.ok()) return wire::Fail(wire::kComputeFailed, st);
  }
  records::Record& r = rows->front();
  // Order matters: computing comes before the renaming, and Project comes last because it then
  // finds the record under its effective names, such as a display name given in "fields".
  records::ApplyEffectiveColumnNames(r, cols.all);
  if (sel) sel->Project(r);
  wire::WriteJSON(w, 200, json::Value(std::move(r)));
  return Status();
}

}  // namespace oxvane::handlers
