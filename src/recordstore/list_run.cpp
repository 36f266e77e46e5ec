#include "recordstore/list_run.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>

#include "compute/aggregate.h"
#include "lib/base/strings.h"
#include "metastore/field_kind.h"
#include "query/read_statements.h"
#include "records/rows.h"
#include "records/write_values.h"
#include "schema/column_types.h"
#include "schema/ui_type.h"
#include "wire/errors.h"

namespace oxvane::recordstore {
namespace {

// Where the records of one in-memory read live: the whole table's rows, each
// a handful of small blocks, all freed together when the request's last
// record goes. From the shared heap they would be freed one by one among the
// long-lived blocks other threads allocate meanwhile, and the holes left
// between those stay resident. Its first block is already as large as the
// allocator maps on its own (M_MMAP_THRESHOLD in main), so none of its blocks
// comes from the shared arenas at all: each is unmapped as the request ends.
constexpr size_t kInMemoryFirstBlock = size_t{256} << 10;
boost::json::storage_ptr InMemoryArena() {
  return boost::json::make_shared_resource<boost::json::monotonic_resource>(kInMemoryFirstBlock);
}

// Rows the in-memory path hands the evaluator at a time.
constexpr size_t kInMemoryApplyRows = 4096;

std::string RecordsJSON(const records::Records& page) {
  std::string out = "[";
  for (size_t i = 0; i < page.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::WriteTo(&out, page[i]);
  }
  out.push_back(']');
  return out;
}

RecordListPageInfo PageInfo(const records::Page& page, int64_t total, int64_t page_rows) {
  return RecordListPageInfo{.hasMore = page.offset + page_rows < total,
                            .limit = page.limit,
                            .offset = page.offset,
                            .totalRows = total};
}

// A summary over part of the rows would be a wrong number, not a smaller one:
// every failure but an in-memory bound (the caller's to narrow) is the
// summary's.
Status SummaryFailure(std::string_view name, const Status& cause) {
  if (cause.Is(wire::kTooManyRows)) return cause;
  return wire::Fail(wire::kSummaryFailed, fmt::format("summary of {}: {}", name, cause.message()));
}

}  // namespace

Result<query::FilterNode> RecordListRun::ResolveFilter(const Context& ctx,
                                                       query::FilterNode filter) const {
  if (filter.IsEmpty()) return filter;
  if (d_.computed != nullptr) {
    auto resolved = d_.computed->ResolveFilters(ctx, d_.pool, d_.dialect, d_.model,
                                                std::move(filter), d_.access);
    if (!resolved.ok()) return wire::Fail(wire::kFilterResolveFailed, resolved.status());
    filter = std::move(*resolved);
  }
  // Binary columns compare the bytes their operands stand for; the mark comes
  // last, so leaves the rewrites made are marked too.
  Status marked = records::MarkBinaryLeaves(d_.columns.all, &filter);
  if (!marked.ok()) return wire::Fail(wire::kInvalidWhere, marked);
  return filter;
}

std::vector<query::SortSpec> RecordListRun::PageSorts(const records::ListPlan& plan) const {
  std::vector<query::SortSpec> sorts = plan.db_sorts;
  if (plan.keyless) query::AppendRowOrder(d_.dialect, d_.columns.real_columns, &sorts);
  return sorts;
}

Status RecordListRun::Compute(const Context& ctx, records::Records& page) const {
  if (d_.computed == nullptr || !d_.columns.needs_compute) return Status();
  return d_.computed->Apply(ctx, d_.pool, d_.dialect, d_.model, page, d_.access);
}

Result<RecordListAnswer> RecordListRun::Run(const Context& ctx,
                                            const records::ListPlan& plan) const {
  if (plan.in_memory) return RunInMemory(ctx, plan);
  const records::TableColumns& cols = d_.columns;
  OX_ASSIGN_OR_RETURN(query::FilterNode filter, ResolveFilter(ctx, plan.db_filter));

  const std::optional<records::FieldSelection>& sel = plan.fields;
  const bool narrow = sel.has_value() && !sel->needs_compute;
  const std::vector<std::string>& read = narrow ? sel->physical : cols.real_columns;
  auto page_stmt = query::BuildSelectRecords(
      d_.dialect, d_.table.schema_name, d_.table.table_name, read, filter, PageSorts(plan),
      static_cast<uint64_t>(plan.page.limit), plan.page.offset);
  if (!page_stmt.ok()) return wire::Fail(wire::kQueryBuildFailed, page_stmt.status());

  // Without anything to compute the rows go straight from the driver into the
  // answer's text, and the page and its count share one connection (one
  // borrow); otherwise they become records for the evaluator first, which
  // borrows from the same pool for the tables it reads, so no connection is
  // held across it.
  RecordListAnswer answer;
  int64_t page_rows = 0;
  int64_t total = 0;
  if (narrow || !cols.needs_compute || d_.computed == nullptr) {
    std::vector<std::string> names;
    names.reserve(read.size());
    for (const auto& c : read) {
      auto it = std::find_if(cols.all.begin(), cols.all.end(),
                             [&](const metastore::MetaColumn& m) { return m.column_name == c; });
      names.push_back(it != cols.all.end() ? it->EffectiveName() : c);
    }
    // What the read below works on, behind one reference: a function that
    // captures two pointers keeps them in itself instead of on the heap.
    struct PageRead {
      const Context& ctx;
      const records::ListPlan& plan;
      const query::Statement& stmt;
      const query::FilterNode& filter;
      const std::vector<std::string>& names;
      RecordListAnswer& answer;
      int64_t& page_rows;
      int64_t& total;
      bool borrowed = false;
    } page{ctx, plan, *page_stmt, filter, names, answer, page_rows, total};
    Status read_st = d_.pool.WithConn(ctx, [this, &page](sql::Executor& conn) -> Status {
      page.borrowed = true;
      auto n = records::StreamRowsAsJSON(page.ctx, conn, page.stmt, page.names,
                                         &page.answer.records.text,
                                         static_cast<size_t>(page.plan.page.limit));
      if (!n.ok()) return PageFailure(page.ctx, conn, page.filter, n.status());
      page.page_rows = *n;
      OX_ASSIGN_OR_RETURN(page.total, Total(page.ctx, conn, page.plan, page.filter, *n));
      return Status();
    });
    if (!read_st.ok()) return page.borrowed ? read_st : wire::Fail(wire::kQueryFailed, read_st);
  } else {
    auto rows = records::QueryRows(ctx, d_.pool, *page_stmt);
    if (!rows.ok()) return PageFailure(ctx, d_.pool, filter, rows.status());
    Status st = d_.computed->Apply(ctx, d_.pool, d_.dialect, d_.model, *rows, d_.access);
    if (!st.ok()) return wire::Fail(wire::kComputeFailed, st);
    for (auto& r : *rows) {
      records::ApplyEffectiveColumnNames(r, cols.all);
      if (sel) sel->Project(r);
    }
    page_rows = static_cast<int64_t>(rows->size());
    answer.records.text = RecordsJSON(*rows);
    OX_ASSIGN_OR_RETURN(total, Total(ctx, d_.pool, plan, filter, page_rows));
  }
  answer.pageInfo = PageInfo(plan.page, total, page_rows);
  OX_ASSIGN_OR_RETURN(answer.summary, Summaries(ctx, plan, filter));
  OX_ASSIGN_OR_RETURN(answer.groupCounts, GroupCounts(ctx, plan, filter));
  return answer;
}

Result<int64_t> RecordListRun::Total(const Context& ctx, sql::Executor& db,
                                     const records::ListPlan& plan, const query::FilterNode& filter,
                                     int64_t page_rows) const {
  // A page that ends before its limit is the last one: the count is the rows
  // before it and on it, and counting again (a scan of the whole filtered
  // table on the servers) would only give the same number.
  if (page_rows < plan.page.limit && (page_rows > 0 || plan.page.offset == 0)) {
    return plan.page.offset + page_rows;
  }
  return Count(ctx, db, filter);
}

Status RecordListRun::PageFailure(const Context& ctx, sql::Executor& db,
                                  const query::FilterNode& filter, const Status& failure) const {
  const Status as_is = wire::Fail(wire::kQueryFailed, failure);
  if (filter.IsEmpty() || !ctx.Err().ok()) return as_is;
  // Each condition alone in a statement that reads no row: the database
  // checks operators and values when it plans, so only the condition it
  // cannot evaluate fails. The unfiltered read must pass first, or the fault
  // is not the filter's.
  auto fails = [&](const query::FilterNode& node) -> std::optional<Status> {
    auto stmt = query::BuildSelectRecords(d_.dialect, d_.table.schema_name, d_.table.table_name,
                                          {d_.columns.real_columns.front()}, node, {}, 0, 0);
    if (!stmt.ok()) return stmt.status();
    auto r = db.Query(ctx, stmt->sql, stmt->args);
    if (r.ok()) return std::nullopt;
    return r.status();
  };
  if (fails(query::FilterNode{})) return as_is;
  std::vector<const query::FilterNode*> leaves;
  std::vector<const query::FilterNode*> todo{&filter};
  while (!todo.empty()) {
    const query::FilterNode* n = todo.back();
    todo.pop_back();
    if (n->IsGroup()) {
      for (auto it = n->children->rbegin(); it != n->children->rend(); ++it) todo.push_back(&*it);
    } else if (!n->column.empty()) {
      leaves.push_back(n);
    }
  }
  for (const query::FilterNode* leaf : leaves) {
    std::optional<Status> fault = fails(*leaf);
    if (!fault) continue;
    if (fault->Is(sql::kErrConnFailed)) return as_is;
    std::string name = leaf->column;
    for (const auto& c : d_.columns.all) {
      if (c.column_name == leaf->column) name = c.EffectiveName();
    }
    return wire::Fail(wire::kInvalidWhere,
                      fmt::format("the database cannot compare column {} with operator {}: {}",
                                  Quote(name), Quote(ToString(leaf->op)), fault->message()));
  }
  return as_is;
}

Result<int64_t> RecordListRun::Count(const Context& ctx, sql::Executor& db,
                                     const query::FilterNode& filter) const {
  auto stmt =
      query::BuildCountRecords(d_.dialect, d_.table.schema_name, d_.table.table_name, filter);
  if (!stmt.ok()) return wire::Fail(wire::kQueryBuildFailed, stmt.status());
  auto count = db.Query(ctx, stmt->sql, stmt->args);
  if (!count.ok()) return wire::Fail(wire::kCountFailed, 502, count.status());
  return count->rows.empty() || count->rows[0].size() == 0 ? 0 : sql::AsInt(count->rows[0][0]);
}

Result<std::map<std::string, json::Value>> RecordListRun::Summaries(
    const Context& ctx, const records::ListPlan& plan, const query::FilterNode& filter) const {
  std::map<std::string, json::Value> out;
  if (plan.summaries.empty()) return out;
  // Summaries over computed columns read the whole (filtered) table once and
  // share the in-memory path's time limit.
  const Context work = ctx.WithTimeout(d_.bounds.in_memory_time_limit);
  // The turn is held while the computed rows are (declared first, so it is
  // given back after them).
  std::optional<WorkGate::Pass> turn;
  std::optional<records::Records> computed_rows;
  for (const auto& [name, fn] : plan.summaries) {
    json::Value& value = out[name];
    auto it = d_.columns.by_effective.find(name);
    if (it == d_.columns.by_effective.end()) continue;
    const metastore::MetaColumn& c = *it->second;
    if (c.IsRealColumn()) {
      if (query::NeedsNumbers(fn) && !schema::IsNumeric(c.ui_type.type())) {
        continue;
      }
      auto v = StoredSummary(ctx, filter, c, fn);
      if (!v.ok()) return SummaryFailure(name, v.status());
      value = std::move(*v);
      continue;
    }
    using metastore::FieldKind;
    const std::optional<FieldKind>& kind = c.field_kind.value();
    if (kind != FieldKind::kLookup && kind != FieldKind::kRollup && kind != FieldKind::kFormula &&
        kind != FieldKind::kChildRecords) {
      continue;  // links and attachment columns have no summary
    }
    if (kind == FieldKind::kChildRecords && fn != query::AggregateFn::kCount) continue;
    if (d_.computed == nullptr) continue;
    if (!computed_rows) {
      auto taken = InMemoryTurn(ctx, work);
      if (!taken.ok()) return SummaryFailure(name, taken.status());
      if (*taken) turn.emplace(std::move(**taken));
      auto rows = ComputeInMemory(ctx, work, filter, InMemoryArena());
      if (!rows.ok()) return SummaryFailure(name, rows.status());
      computed_rows = std::move(*rows);
    }
    const records::Records& rows = *computed_rows;
    // The evaluator writes every column it has a definition for, so a value
    // missing from the rows is a definition missing.
    if (!rows.empty() && !rows.front().contains(c.column_name)) {
      return wire::Fail(wire::kSummaryFailed,
                        fmt::format("summary of {}: the column's definition is missing", name));
    }
    if (kind == FieldKind::kChildRecords) {
      int64_t total = 0;
      for (const auto& r : rows) {
        const auto* v = r.if_contains(c.column_name);
        if (v != nullptr && v->is_array()) total += static_cast<int64_t>(v->get_array().size());
      }
      value = total;
      continue;
    }
    std::vector<json::Value> values;
    values.reserve(rows.size());
    for (const auto& r : rows) {
      const json::Value* v = r.if_contains(c.column_name);
      values.push_back(v != nullptr ? *v : json::Value());
    }
    value = compute::ReduceAggregate(fn, values);
  }
  return out;
}

Result<json::Value> RecordListRun::StoredSummary(const Context& ctx,
                                                 const query::FilterNode& filter,
                                                 const metastore::MetaColumn& column,
                                                 query::AggregateFn function) const {
  OX_ASSIGN_OR_RETURN(
      query::Statement stmt,
      query::BuildSummaryAggregates(d_.dialect, d_.table.schema_name, d_.table.table_name, filter,
                                    {{column.column_name, function}}));
  OX_ASSIGN_OR_RETURN(records::Records rows, records::QueryRows(ctx, d_.pool, stmt));
  if (rows.empty()) return json::Value();
  const auto* v = rows.front().if_contains("agg_0");
  return v != nullptr ? *v : json::Value();
}

Result<json::Value> RecordListRun::GroupCounts(const Context& ctx, const records::ListPlan& plan,
                                               const query::FilterNode& filter) const {
  if (plan.groups.empty()) return json::Value();
  auto stmt = query::BuildGroupCounts(d_.dialect, d_.table.schema_name, d_.table.table_name,
                                      plan.groups, filter);
  if (!stmt.ok()) return wire::Fail(wire::kQueryBuildFailed, stmt.status());
  auto rows = records::QueryRows(ctx, d_.pool, *stmt);
  if (!rows.ok()) return wire::Fail(wire::kGroupCountFailed, rows.status());
  json::Array list;
  list.reserve(rows->size());
  for (const auto& r : *rows) {
    json::Array values;
    for (const auto& g : plan.groups) {
      const auto* v = r.if_contains(g);
      values.push_back(v != nullptr ? *v : json::Value());
    }
    json::Object entry;
    const auto* n = r.if_contains("group_count");
    entry["count"] = n != nullptr ? *n : json::Value(0);
    entry["values"] = std::move(values);
    list.push_back(std::move(entry));
  }
  return json::Value(std::move(list));
}

std::optional<Status> RecordListRun::TimedOut(const Context& request, const Context& work) const {
  // Past the time limit (and only then: a request that ended has nobody to
  // answer) the table is too large for this path too.
  if (!request.Err().ok() || !work.Err().Is(kErrDeadlineExceeded)) return std::nullopt;
  return wire::Fail(
      wire::kTooManyRows,
      fmt::format("sorting or filtering by a formula column took longer than {:g} "
                  "s on this table",
                  static_cast<double>(d_.bounds.in_memory_time_limit.count()) / 1000));
}

Result<std::optional<WorkGate::Pass>> RecordListRun::InMemoryTurn(const Context& request,
                                                                  const Context& work) const {
  if (d_.bounds.in_memory_turns == nullptr) return std::optional<WorkGate::Pass>();
  Result<WorkGate::Pass> turn = d_.bounds.in_memory_turns->Enter(work);
  if (!turn.ok()) {
    if (auto late = TimedOut(request, work)) return *late;
    return wire::Fail(wire::kQueryFailed, turn.status());
  }
  return std::optional<WorkGate::Pass>(std::move(*turn));
}

Result<records::Records> RecordListRun::ComputeInMemory(const Context& request, const Context& work,
                                                        const query::FilterNode& filter,
                                                        boost::json::storage_ptr storage) const {
  auto too_large = [&](std::string_view what) {
    return wire::Fail(wire::kTooManyRows,
                      fmt::format("sorting or filtering by a formula column works on tables of "
                                  "at most {}",
                                  what));
  };
  auto stmt = query::BuildSelectRecords(
      d_.dialect, d_.table.schema_name, d_.table.table_name, d_.columns.real_columns, filter, {},
      static_cast<uint64_t>(d_.bounds.in_memory_row_limit) + 1, 0);
  if (!stmt.ok()) return wire::Fail(wire::kQueryBuildFailed, stmt.status());
  // Room in every record for the computed values too: they are added in the
  // arena, where a record that grows leaves its old table behind (a formula
  // sort's records took a quarter more memory so).
  auto rows = records::QueryRowsUpTo(work, d_.pool, *stmt, d_.bounds.in_memory_row_limit,
                                     d_.bounds.in_memory_bytes, std::move(storage),
                                     d_.computed != nullptr ? d_.columns.all.size() : 0);
  if (!rows.ok()) {
    if (rows.status().Is(records::kErrRowLimit)) {
      return too_large(fmt::format("{} rows", d_.bounds.in_memory_row_limit));
    }
    if (rows.status().Is(records::kErrByteLimit)) {
      return too_large(fmt::format("{} MiB of values", d_.bounds.in_memory_bytes >> 20));
    }
    if (auto late = TimedOut(request, work)) return *late;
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
    Status st = d_.computed->Apply(work, d_.pool, d_.dialect, d_.model, part, d_.access);
    if (!st.ok()) {
      if (auto late = TimedOut(request, work)) return *late;
      return wire::Fail(wire::kComputeFailed, st);
    }
    for (const auto& r : part) bytes += json::ValueBytes(r);
    bytes -= before;
    if (bytes > d_.bounds.in_memory_bytes) {
      return too_large(fmt::format("{} MiB of values", d_.bounds.in_memory_bytes >> 20));
    }
    std::move(part.begin(), part.end(), rows->begin() + static_cast<ptrdiff_t>(from));
  }
  return rows;
}

Result<RecordListAnswer> RecordListRun::RunInMemory(const Context& ctx,
                                                    const records::ListPlan& plan) const {
  const Context work = ctx.WithTimeout(d_.bounds.in_memory_time_limit);
  // Held until the records below are gone.
  OX_ASSIGN_OR_RETURN(std::optional<WorkGate::Pass> turn, InMemoryTurn(ctx, work));
  OX_ASSIGN_OR_RETURN(records::Records rows,
                      ComputeInMemory(ctx, work, query::FilterNode{}, InMemoryArena()));
  records::Records kept;
  kept.reserve(rows.size());
  const bool filtered = !plan.filter.IsEmpty();
  for (auto& r : rows) {
    records::ApplyEffectiveColumnNames(r, d_.columns.all);
    if (!filtered || records::EvaluateFilterNode(r, plan.filter)) kept.push_back(std::move(r));
  }
  rows.clear();
  records::SortRecordsInPlace(kept, plan.sorts);
  const int64_t n = static_cast<int64_t>(kept.size());
  const int64_t start = std::min(plan.page.offset, n);
  const int64_t end = std::min(start + plan.page.limit, n);
  records::Records page(std::make_move_iterator(kept.begin() + start),
                        std::make_move_iterator(kept.begin() + end));
  if (plan.fields) {
    for (auto& r : page) plan.fields->Project(r);
  }
  RecordListAnswer answer;
  answer.pageInfo = PageInfo(plan.page, n, end - start);
  answer.records.text = RecordsJSON(page);
  return answer;
}

Result<records::Records> RecordListRun::ReadRows(const Context& ctx,
                                                 const query::FilterNode& filter,
                                                 const std::vector<query::SortSpec>& sorts,
                                                 uint64_t limit, int64_t offset) const {
  OX_ASSIGN_OR_RETURN(
      query::Statement stmt,
      query::BuildSelectRecords(d_.dialect, d_.table.schema_name, d_.table.table_name,
                                d_.columns.real_columns, filter, sorts, limit, offset));
  return records::QueryRows(ctx, d_.pool, stmt);
}

}  // namespace oxvane::recordstore
