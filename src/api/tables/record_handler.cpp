#include "api/tables/record_handler.h"

#include <algorithm>
#include <utility>

#include "auth/read_access.h"
#include "lib/json/json.h"
#include "query/read_statements.h"
#include "records/rows.h"
#include "records/write_values.h"
#include "wire/write.h"

namespace oxvane::handlers {

RecordHandler::RecordHandler(Deps deps) : d_(std::move(deps)) {}

RecordListRun RecordHandler::ListRun(const http::Request& req, const ListedTable& t,
                                     const datasource::OpenedSource& src) const {
  return RecordListRun({.model = *t.model,
                        .table = t.table,
                        .columns = t.columns,
                        .pool = *src.pool,
                        .dialect = src.dialect,
                        .computed = d_.computed,
                        .access = auth::ReadAccessFromContext(req),
                        .in_memory_row_limit = d_.in_memory_row_limit,
                        .in_memory_bytes = d_.in_memory_bytes,
                        .in_memory_time_limit = d_.in_memory_time_limit});
}

Status RecordHandler::Records(http::Request& req, http::ResponseWriter& w) {
  const Context& ctx = req.ctx;
  OX_ASSIGN_OR_RETURN(ListedTable t, LoadListedTable(req, d_.models, records::Purpose::kList));
  OX_ASSIGN_OR_RETURN(records::ListPlan plan,
                      PlanListRequest(req, d_.views, t, records::Purpose::kList));
  OX_ASSIGN_OR_RETURN(datasource::OpenedSource src, OpenListedSource(ctx, d_.sources, t.table));
  OX_ASSIGN_OR_RETURN(RecordListAnswer answer, ListRun(req, t, src).Run(ctx, plan));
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
  OX_ASSIGN_OR_RETURN(ListedTable loaded, LoadListedTable(req, d_.models, records::Purpose::kList));
  ListedTable* t = &loaded;
  const records::TableColumns& cols = t->columns;
  auto pk = metastore::SinglePrimaryKeyColumn(cols.all);
  if (!pk.ok()) return wire::Fail(wire::kNotReadable, pk.status());
  auto fields = records::ParseFields(req.Query("fields"), cols);
  if (!fields.ok()) return wire::Fail(wire::kInvalidFields, fields.status());
  OX_ASSIGN_OR_RETURN(datasource::OpenedSource source, OpenListedSource(ctx, d_.sources, t->table));
  const datasource::OpenedSource* src = &source;
  const std::optional<records::FieldSelection>& sel = *fields;
  const bool narrow = sel.has_value() && !sel->needs_compute;
  const std::vector<std::string>& read = narrow ? sel->physical : cols.real_columns;
  auto key = records::KeyField(*pk, req.Param("pk"));
  if (!key.ok()) return wire::Fail(wire::kInvalidField, key.status());
  auto stmt = query::BuildSelectRecords(src->dialect, t->table.schema_name, t->table.table_name,
                                        read, records::KeyFilter(*key), {}, 1, 0);
  if (!stmt.ok()) return wire::Fail(wire::kQueryBuildFailed, stmt.status());
  auto rows = records::QueryRows(ctx, *src->pool, *stmt);
  if (!rows.ok()) return wire::Fail(wire::kQueryFailed, rows.status());
  if (rows->empty()) return wire::Fail(wire::kNotFound, "record not found");
  rows->resize(1);
  if (!narrow && d_.computed != nullptr) {
    Status st = d_.computed->Apply(ctx, *src->pool, src->dialect, *t->model, *rows,
                                   auth::ReadAccessFromContext(req));
    if (!st.ok()) return wire::Fail(wire::kComputeFailed, st);
  }
  records::Record& r = rows->front();
  records::ApplyEffectiveColumnNames(r, cols.all);
  if (sel) sel->Project(r);
  wire::WriteJSON(w, 200, json::Value(std::move(r)));
  return Status();
}

}  // namespace oxvane::handlers
