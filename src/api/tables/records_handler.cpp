#include "api/tables/records_handler.h"

#include <algorithm>
#include <utility>

#include "compute/aggregate.h"
#include "datasource/open_pool.h"
#include "lib/json/json.h"
#include "query/read_statements.h"
#include "records/in_memory.h"
#include "records/rows.h"
#include "schema/column_types.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

using records::NameSet;

// Rows the in-memory path hands the evaluator at a time.
constexpr size_t kInMemoryApplyRows = 4096;

constexpr std::string_view kNoColumns =
    "table has no known columns \xe2\x80\x94 try syncing the data source first";

// Writes the four parts of a list answer around the records' JSON text, keys
// in ascending byte order.
void WriteListAnswer(http::ResponseWriter& w, const json::Value& group_counts, int64_t limit,
                     int64_t offset, int64_t total, int64_t page_rows,
                     std::string_view records_json, const json::Object& summary) {
  std::string head;
  head.reserve(128);
  head.append("{\"groupCounts\":");
  json::WriteTo(&head, group_counts);
  head.append(",\"pageInfo\":{\"hasMore\":");
  head.append(offset + page_rows < total ? "true" : "false");
  head.append(",\"limit\":");
  head.append(std::to_string(limit));
  head.append(",\"offset\":");
  head.append(std::to_string(offset));
  head.append(",\"totalRows\":");
  head.append(std::to_string(total));
  head.append("},\"records\":");
  std::string tail = ",\"summary\":";
  json::WriteTo(&tail, summary);
  tail.append("}\n");
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(head);
  w.Write(records_json);
  w.Write(tail);
}

std::string RecordsJSON(const records::Records& page) {
  std::string out = "[";
  for (size_t i = 0; i < page.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::WriteTo(&out, page[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

RecordHandler::RecordHandler(Deps deps) : d_(std::move(deps)) {}

size_t RecordHandler::MaxBodyBytes() const {
  return security::CurrentSettings(d_.security)->MaxBodyBytes();
}

Result<RecordHandler::Loaded> RecordHandler::LoadTable(const Context& ctx,
                                                       std::string_view table_id,
                                                       records::Purpose purpose) const {
  auto table = d_.meta_repo.GetTable(ctx, table_id);
  if (!table.ok()) return wire::Fail(wire::kLookupFailed, table.status());
  if (!*table) return wire::Fail(wire::kNotFound, "table not found");
  auto columns = d_.meta_repo.ListColumnsForTable(ctx, table_id);
  if (!columns.ok()) return wire::Fail(wire::kListColumnsFailed, columns.status());
  Loaded t{std::move(**table), records::TableColumns::Build(std::move(*columns), purpose)};
  if (t.columns.real_columns.empty()) return wire::Fail(wire::kNoColumns, std::string(kNoColumns));
  return t;
}

Status RecordHandler::ReadListQuery(const http::Request& req, const Loaded& t, bool with_summary,
                                    ListQuery* q) const {
  const records::TableColumns& cols = t.columns;
  std::string view_id = req.Query("view");
  if (!view_id.empty()) {
    auto view = d_.views.Get(req.ctx, view_id);
    if (!view.ok()) {
      if (view.status().Is(metastore::kErrViewNotFound)) {
        return wire::Fail(wire::kViewNotFound, "view not found");
      }
      return wire::Fail(wire::kLookupFailed, view.status());
    }
    if (view->meta_table_id != t.table.id) {
      return wire::Fail(wire::kViewMismatch, "view does not belong to this table");
    }
    q->filter = view->filters;
    q->sorts = view->sorts.value_or(std::vector<query::SortSpec>{});
    q->group_by = view->group_by.value_or(std::vector<std::string>{});
    if (with_summary) q->summaries = view->summaries.value_or(std::map<std::string, std::string>{});
    q->view = std::move(*view);
  }
  q->page = records::ParsePagination(req.Query("limit"), req.Query("offset"),
                                     q->view ? q->view->page_size : std::nullopt);
  if (req.HasQuery("sort")) {
    auto s = records::ParseSort(req.Query("sort"), cols.sortable);
    if (!s.ok()) {
      return wire::Fail(wire::kInvalidSort, s.status());
    }
    q->sorts = std::move(*s);
  }
  if (req.HasQuery("where")) {
    auto f = records::ParseWhere(req.Query("where"), cols.filterable);
    if (!f.ok()) {
      return wire::Fail(wire::kInvalidWhere, f.status());
    }
    q->filter = std::move(*f);
  }
  if (req.HasQuery("group_by")) {
    auto g = records::ParseGroupBy(req.Query("group_by"), cols.groupable);
    if (!g.ok()) {
      return wire::Fail(wire::kInvalidGroupBy, g.status());
    }
    q->group_by = std::move(*g);
  }
  if (with_summary && req.HasQuery("summary")) {
    auto s = records::ParseSummary(req.Query("summary"), cols.summarizable);
    if (!s.ok()) {
      return wire::Fail(wire::kInvalidSummary, s.status());
    }
    q->summaries = s->value_or(std::map<std::string, std::string>{});
  }
  return Status();
}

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

Status RecordHandler::Records(http::Request& req, http::ResponseWriter& w) {
  const Context& ctx = req.ctx;
  OX_ASSIGN_OR_RETURN(Loaded loaded, LoadTable(ctx, req.Param("tableId"), records::Purpose::kList));
  Loaded* t = &loaded;
  const records::TableColumns& cols = t->columns;
  auto fields = records::ParseFields(req.Query("fields"), cols);
  if (!fields.ok()) return wire::Fail(wire::kInvalidFields, fields.status());
  ListQuery q;
  OX_RETURN_IF_ERROR(ReadListQuery(req, *t, true, &q));

  const bool computed_order = records::FilterReferencesAny(cols.formulas, q.filter) ||
                              records::SortReferencesAny(cols.formulas, q.sorts);
  if (computed_order && (!q.group_by.empty() || !q.summaries.empty())) {
    return wire::Fail(
        wire::kComputedFilterUnsupported,
        "sorting or filtering by a formula column can't be combined with group_by or summary");
  }
  records::AddDefaultOrder(cols, &q.sorts);
  OX_ASSIGN_OR_RETURN(Source source, OpenSource(ctx, t->table));
  const Source* src = &source;
  if (computed_order) return RecordsInMemory(req, w, *t, *src, q);

  query::FilterNode filter = records::TranslateFilterColumns(cols.column_of, q.filter);
  std::vector<query::SortSpec> sorts = records::TranslateSortColumns(cols.column_of, q.sorts);
  std::vector<std::string> groups = records::TranslateGroupByColumns(cols.column_of, q.group_by);
  if (!groups.empty()) {
    std::vector<query::SortSpec> lead;
    lead.reserve(groups.size() + sorts.size());
    for (const auto& g : groups) lead.push_back(query::SortSpec{g, false});
    lead.insert(lead.end(), sorts.begin(), sorts.end());
    sorts = std::move(lead);
  }
  if (d_.computed != nullptr && !filter.IsEmpty()) {
    auto resolved =
        d_.computed->ResolveFilters(ctx, *src->pool, src->dialect, t->table, cols.all, filter);
    if (!resolved.ok()) {
      return wire::Fail(wire::kFilterResolveFailed, resolved.status());
    }
    filter = std::move(*resolved);
  }

  const std::optional<records::FieldSelection>& sel = *fields;
  const bool narrow = sel.has_value() && !sel->needs_compute;
  const std::vector<std::string>& read = narrow ? sel->physical : cols.real_columns;
  auto page_stmt =
      query::BuildSelectRecords(src->dialect, t->table.schema_name, t->table.table_name, read,
                                filter, sorts, static_cast<uint64_t>(q.page.limit), q.page.offset);
  if (!page_stmt.ok()) {
    return wire::Fail(wire::kQueryBuildFailed, page_stmt.status());
  }

  // Without anything to compute the rows go straight from the driver into the
  // answer's text; otherwise they become records for the evaluator first.
  std::string records_json;
  int64_t page_rows = 0;
  if (narrow || !cols.needs_compute || d_.computed == nullptr) {
    std::vector<std::string> names;
    names.reserve(read.size());
    for (const auto& c : read) {
      auto it = std::find_if(cols.all.begin(), cols.all.end(),
                             [&](const metastore::MetaColumn& m) { return m.column_name == c; });
      names.push_back(it != cols.all.end() ? it->EffectiveName() : c);
    }
    auto n = records::StreamRowsAsJSON(ctx, *src->pool, *page_stmt, names, &records_json);
    if (!n.ok()) return wire::Fail(wire::kQueryFailed, n.status());
    page_rows = *n;
  } else {
    auto rows = records::QueryRows(ctx, *src->pool, *page_stmt);
    if (!rows.ok()) return wire::Fail(wire::kQueryFailed, rows.status());
    Status st = d_.computed->Apply(ctx, *src->pool, src->dialect, t->table.id, cols.all, *rows);
    if (!st.ok()) return wire::Fail(wire::kComputeFailed, st);
    for (auto& r : *rows) {
      records::ApplyEffectiveColumnNames(r, cols.all);
      if (sel) sel->Project(r);
    }
    page_rows = static_cast<int64_t>(rows->size());
    records_json = RecordsJSON(*rows);
  }

  // A page that ends before its limit is the last one: the count is the rows
  // before it and on it, and counting again (a scan of the whole filtered
  // table on the servers) would only give the same number.
  int64_t total = 0;
  if (page_rows < q.page.limit && (page_rows > 0 || q.page.offset == 0)) {
    total = q.page.offset + page_rows;
  } else {
    auto count_stmt =
        query::BuildCountRecords(src->dialect, t->table.schema_name, t->table.table_name, filter);
    if (!count_stmt.ok()) {
      return wire::Fail(wire::kQueryBuildFailed, count_stmt.status());
    }
    auto count = src->pool->Query(ctx, count_stmt->sql, count_stmt->args);
    if (!count.ok()) return wire::Fail(wire::kCountFailed, 502, count.status());
    total = count->rows.empty() || count->rows[0].size() == 0 ? 0 : sql::AsInt(count->rows[0][0]);
  }

  json::Object summary;
  // Summaries over computed columns read the whole (filtered) table: all of
  // them share the in-memory path's time limit.
  const Context summary_work = ctx.WithTimeout(d_.in_memory_time_limit);
  for (const auto& [name, fn] : q.summaries) {
    auto it = cols.by_effective.find(name);
    if (it == cols.by_effective.end()) {
      summary[name] = nullptr;
      continue;
    }
    const metastore::MetaColumn& c = *it->second;
    if (!c.IsRealColumn()) {
      summary[name] = AggregateComputedColumn(ctx, summary_work, *src, *t, filter, c, fn);
      continue;
    }
    if (schema::AggregateNeedsNumericUIType(fn) && c.ui_type != "number" &&
        c.ui_type != "decimal") {
      summary[name] = nullptr;
      continue;
    }
    json::Value value = nullptr;
    auto stmt = query::BuildSummaryAggregates(src->dialect, t->table.schema_name,
                                              t->table.table_name, filter, {{c.column_name, fn}});
    if (stmt.ok()) {
      auto rows = records::QueryRows(ctx, *src->pool, *stmt);
      if (rows.ok() && !rows->empty()) {
        if (const auto* v = rows->front().if_contains("agg_0")) value = *v;
      }
    }
    summary[name] = std::move(value);
  }

  json::Value group_counts = nullptr;
  if (!groups.empty()) {
    auto stmt = query::BuildGroupCounts(src->dialect, t->table.schema_name, t->table.table_name,
                                        groups, filter);
    if (!stmt.ok()) return wire::Fail(wire::kQueryBuildFailed, stmt.status());
    auto rows = records::QueryRows(ctx, *src->pool, *stmt);
    if (!rows.ok()) {
      return wire::Fail(wire::kGroupCountFailed, rows.status());
    }
    json::Array list;
    list.reserve(rows->size());
    for (const auto& r : *rows) {
      json::Array values;
      for (const auto& g : groups) {
        const auto* v = r.if_contains(g);
        values.push_back(v != nullptr ? *v : json::Value());
      }
      json::Object entry;
      const auto* n = r.if_contains("group_count");
      entry["count"] = n != nullptr ? *n : json::Value(0);
      entry["values"] = std::move(values);
      list.push_back(std::move(entry));
    }
    group_counts = std::move(list);
  }
  WriteListAnswer(w, group_counts, q.page.limit, q.page.offset, total, page_rows, records_json,
                  summary);
  return Status();
}

Result<records::Records> RecordHandler::ComputeInMemory(const Context& request, const Context& work,
                                                        const Source& src, const Loaded& t,
                                                        const query::FilterNode& filter) const {
  auto too_large = [&](std::string_view what) {
    return wire::Fail(wire::kTooManyRows,
                      fmt::format("sorting or filtering by a formula column works on tables of "
                                  "at most {}",
                                  what));
  };
  // Past the time limit (and only then: a request that ended has nobody to
  // answer) the table is too large for this path too.
  auto timed_out = [&]() -> std::optional<Status> {
    if (!request.Err().ok() || !work.Err().Is(kErrDeadlineExceeded)) return std::nullopt;
    return wire::Fail(wire::kTooManyRows,
                      fmt::format("sorting or filtering by a formula column took longer than {:g} "
                                  "s on this table",
                                  static_cast<double>(d_.in_memory_time_limit.count()) / 1000));
  };
  auto stmt = query::BuildSelectRecords(src.dialect, t.table.schema_name, t.table.table_name,
                                        t.columns.real_columns, filter, {},
                                        static_cast<uint64_t>(d_.in_memory_row_limit) + 1, 0);
  if (!stmt.ok()) return wire::Fail(wire::kQueryBuildFailed, stmt.status());
  auto rows =
      records::QueryRowsUpTo(work, *src.pool, *stmt, d_.in_memory_row_limit, d_.in_memory_bytes);
  if (!rows.ok()) {
    if (rows.status().Is(records::kErrRowLimit)) {
      return too_large(fmt::format("{} rows", d_.in_memory_row_limit));
    }
    if (rows.status().Is(records::kErrByteLimit)) {
      return too_large(fmt::format("{} MiB of values", d_.in_memory_bytes >> 20));
    }
    if (auto late = timed_out()) return *late;
    return wire::Fail(wire::kQueryFailed, rows.status());
  }
  if (d_.computed == nullptr) return rows;
  // In parts, so that what the computed values add is counted as it grows.
  size_t bytes = 0;
  for (const auto& r : *rows) bytes += json::ValueBytes(r);
  for (size_t from = 0; from < rows->size(); from += kInMemoryApplyRows) {
    const size_t to = std::min(rows->size(), from + kInMemoryApplyRows);
    records::Records part(std::make_move_iterator(rows->begin() + static_cast<ptrdiff_t>(from)),
                          std::make_move_iterator(rows->begin() + static_cast<ptrdiff_t>(to)));
    size_t before = 0;
    for (const auto& r : part) before += json::ValueBytes(r);
    Status st = d_.computed->Apply(work, *src.pool, src.dialect, t.table.id, t.columns.all, part);
    if (!st.ok()) {
      if (auto late = timed_out()) return *late;
      return wire::Fail(wire::kComputeFailed, st);
    }
    for (const auto& r : part) bytes += json::ValueBytes(r);
    bytes -= before;
    if (bytes > d_.in_memory_bytes) {
      return too_large(fmt::format("{} MiB of values", d_.in_memory_bytes >> 20));
    }
    std::move(part.begin(), part.end(), rows->begin() + static_cast<ptrdiff_t>(from));
  }
  return rows;
}

Status RecordHandler::RecordsInMemory(http::Request& req, http::ResponseWriter& w, const Loaded& t,
                                      const Source& src, const ListQuery& q) const {
  const records::TableColumns& cols = t.columns;
  const Context work = req.ctx.WithTimeout(d_.in_memory_time_limit);
  OX_ASSIGN_OR_RETURN(records::Records rows,
                      ComputeInMemory(req.ctx, work, src, t, query::FilterNode{}));
  records::Records kept;
  kept.reserve(rows.size());
  const bool filtered = !q.filter.IsEmpty();
  for (auto& r : rows) {
    records::ApplyEffectiveColumnNames(r, cols.all);
    if (!filtered || records::EvaluateFilterNode(r, q.filter)) kept.push_back(std::move(r));
  }
  rows.clear();
  records::SortRecordsInPlace(kept, q.sorts);
  const int64_t n = static_cast<int64_t>(kept.size());
  const int64_t start = std::min(q.page.offset, n);
  const int64_t end = std::min(start + q.page.limit, n);
  auto fields = records::ParseFields(req.Query("fields"), cols);
  records::Records page(std::make_move_iterator(kept.begin() + start),
                        std::make_move_iterator(kept.begin() + end));
  if (fields.ok() && fields->has_value()) {
    for (auto& r : page) (*fields)->Project(r);
  }
  WriteListAnswer(w, json::Value(), q.page.limit, q.page.offset, n, end - start, RecordsJSON(page),
                  json::Object());
  return Status();
}

json::Value RecordHandler::AggregateComputedColumn(const Context& request, const Context& work,
                                                   const Source& src, const Loaded& t,
                                                   const query::FilterNode& filter,
                                                   const metastore::MetaColumn& column,
                                                   std::string_view function) const {
  const std::string& kind = column.field_kind;
  if (kind != "lookup" && kind != "rollup" && kind != "formula" && kind != "child_records") {
    return nullptr;  // links and attachment columns have no summary
  }
  if (kind == "child_records" && function != "COUNT") return nullptr;
  if (d_.computed == nullptr) return nullptr;
  // A summary over part of the rows would be a wrong number, not a smaller one.
  auto rows = ComputeInMemory(request, work, src, t, filter);
  if (!rows.ok()) return nullptr;
  if (kind == "child_records") {
    int64_t total = 0;
    for (const auto& r : *rows) {
      const auto* v = r.if_contains(column.column_name);
      if (v != nullptr && v->is_array()) total += static_cast<int64_t>(v->get_array().size());
    }
    return total;
  }
  std::vector<json::Value> values;
  values.reserve(rows->size());
  for (auto& r : *rows) {
    json::Value* v = r.if_contains(column.column_name);
    values.push_back(v != nullptr ? std::move(*v) : json::Value());
  }
  return compute::ReduceAggregate(function, values);
}

Status RecordHandler::GetRecord(http::Request& req, http::ResponseWriter& w) {
  const Context& ctx = req.ctx;
  OX_ASSIGN_OR_RETURN(Loaded loaded, LoadTable(ctx, req.Param("tableId"), records::Purpose::kList));
  Loaded* t = &loaded;
  const records::TableColumns& cols = t->columns;
  auto pk = metastore::SinglePrimaryKeyColumn(cols.all);
  if (!pk.ok()) return wire::Fail(wire::kNotReadable, pk.status());
  auto fields = records::ParseFields(req.Query("fields"), cols);
  if (!fields.ok()) return wire::Fail(wire::kInvalidFields, fields.status());
  OX_ASSIGN_OR_RETURN(Source source, OpenSource(ctx, t->table));
  const Source* src = &source;
  const std::optional<records::FieldSelection>& sel = *fields;
  const bool narrow = sel.has_value() && !sel->needs_compute;
  const std::vector<std::string>& read = narrow ? sel->physical : cols.real_columns;
  auto stmt = query::BuildSelectRecords(
      src->dialect, t->table.schema_name, t->table.table_name, read,
      query::Leaf(pk->column_name, "eq", json::Value(req.Param("pk"))), {}, 1, 0);
  if (!stmt.ok()) return wire::Fail(wire::kQueryBuildFailed, stmt.status());
  auto rows = records::QueryRows(ctx, *src->pool, *stmt);
  if (!rows.ok()) return wire::Fail(wire::kQueryFailed, rows.status());
  if (rows->empty()) return wire::Fail(wire::kNotFound, "record not found");
  rows->resize(1);
  if (!narrow && d_.computed != nullptr) {
    Status st = d_.computed->Apply(ctx, *src->pool, src->dialect, t->table.id, cols.all, *rows);
    if (!st.ok()) return wire::Fail(wire::kComputeFailed, st);
  }
  records::Record& r = rows->front();
  records::ApplyEffectiveColumnNames(r, cols.all);
  if (sel) sel->Project(r);
  wire::WriteJSON(w, 200, json::Value(std::move(r)));
  return Status();
}

}  // namespace oxvane::handlers
