#pragma once

// Carries out a record-list plan (records/list_plan.h) on the table's data
// source: the page, the count, the summaries and the group counts, or the
// whole table read, computed, filtered, sorted and cut in memory when a
// formula column orders or filters it. Built per request by the record store
// (RecordStore::ListRun) over what the request has already read; it reads no
// metadata itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/storage_ptr.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/work_gate.h"
#include "lib/sql/sql.h"
#include "metastore/meta_repo.h"
#include "query/dialect.h"
#include "query/filter.h"
#include "records/in_memory.h"
#include "records/list_plan.h"
#include "records/params.h"
#include "records/seams.h"
#include "records/table_model.h"
#include "recordstore/list_answer.h"

namespace oxvane::recordstore {

// The in-memory path's bounds: the most rows a table may have for filters and
// sorts on formula columns and summaries over computed columns, which read
// the whole table; the most bytes of values those records may hold, and the
// longest reading and computing them may take.
struct ListBounds {
  int64_t in_memory_row_limit = records::kInMemoryRowLimit;
  size_t in_memory_bytes = records::kInMemoryBytes;
  std::chrono::milliseconds in_memory_time_limit = records::kInMemoryTimeLimit;
  // The process's turns on the path (records::kInMemoryRunsAtOnce holders);
  // null: the run takes no turn.
  WorkGate* in_memory_turns = nullptr;
};

class RecordListRun {
 public:
  struct Deps {
    // The table's model, with the table and its columns for the request's
    // use out of it; the computed columns and filter rewrites read it.
    const records::TableModel& model;
    const metastore::MetaTable& table;
    const records::TableColumns& columns;
    sql::Db& pool;
    const query::Dialect& dialect;
    // Null: no computed columns are filled, no filter is rewritten.
    const records::ComputedColumns* computed = nullptr;
    // The caller's, for the computed columns that show other tables.
    const records::TableReadAccess& access;
    ListBounds bounds;
  };

  explicit RecordListRun(Deps deps) : d_(deps) {}

  // The answer of `plan`. Errors (catalogue): 502 `filter_resolve_failed`,
  // 500 `query_build_failed`, 502 `query_failed`, 500 `compute_failed`, 502
  // `count_failed`, `group_count_failed`, `summary_failed`, and 400
  // `too_many_rows` past an in-memory bound.
  Result<RecordListAnswer> Run(const Context& ctx, const records::ListPlan& plan) const;

  // `filter` (column names) with its foreign-key, lookup and links leaves
  // rewritten into key lists and its leaves on binary columns marked
  // (records::MarkBinaryLeaves). Errors: 502 `filter_resolve_failed`; 400
  // `invalid_where` for a binary column's operand that is no "\x" hex text.
  Result<query::FilterNode> ResolveFilter(const Context& ctx, query::FilterNode filter) const;
  // The database sorts of `plan` (column names), ended so that no two rows
  // tie: pages cut with LIMIT and OFFSET then partition the rows. A table
  // without a primary key ends in the row order its database keeps
  // (query::AppendRowOrder).
  std::vector<query::SortSpec> PageSorts(const records::ListPlan& plan) const;
  // Fills the computed columns of `page` when the table has any. Error: the
  // evaluator's, as it is.
  Status Compute(const Context& ctx, records::Records& page) const;
  // The stored columns of the rows under `filter` (column names, as
  // ResolveFilter gives it) in the order of `sorts`, `limit` rows from
  // `offset`. Errors: the statement builder's or the database's, as they are.
  Result<records::Records> ReadRows(const Context& ctx, const query::FilterNode& filter,
                                    const std::vector<query::SortSpec>& sorts, uint64_t limit,
                                    int64_t offset) const;

 private:
  Result<RecordListAnswer> RunInMemory(const Context& ctx, const records::ListPlan& plan) const;
  // A turn on the in-memory path (none without a gate), waited for within
  // `work`. Errors: 400 `too_many_rows` when the time limit passes first, 502
  // `query_failed` when the request ends.
  Result<std::optional<WorkGate::Pass>> InMemoryTurn(const Context& request,
                                                     const Context& work) const;
  // The answer to the in-memory path's time limit having passed: none when
  // it has not, or when the request itself ended (nobody to answer).
  std::optional<Status> TimedOut(const Context& request, const Context& work) const;
  // The table's rows under `filter` (column names) with every computed column
  // filled, within the in-memory bounds; `work` is the request's context with
  // the time limit, `request` the request's own. Errors: 400 `too_many_rows`
  // past a bound, 500 `query_build_failed`, 502 `query_failed`, 500
  // `compute_failed`. The records live in `storage`.
  Result<records::Records> ComputeInMemory(const Context& request, const Context& work,
                                           const query::FilterNode& filter,
                                           boost::json::storage_ptr storage) const;
  // The rows under `filter` for a page of `page_rows` rows of `plan`, counted
  // on `db` unless the page shows it. Errors: 500 `query_build_failed`, 502
  // `count_failed`.
  Result<int64_t> Total(const Context& ctx, sql::Executor& db, const records::ListPlan& plan,
                        const query::FilterNode& filter, int64_t page_rows) const;
  Result<int64_t> Count(const Context& ctx, sql::Executor& db,
                        const query::FilterNode& filter) const;
  // The answer to the failed page read `failure` under `filter`, asking `db`
  // (where the page was read): 400 `invalid_where` naming the column and
  // operator of the first condition the database cannot evaluate on its own
  // (an operator its type lacks, a value it cannot read as that type), else
  // 502 `query_failed` with `failure`.
  Status PageFailure(const Context& ctx, sql::Executor& db, const query::FilterNode& filter,
                     const Status& failure) const;
  Result<json::Value> GroupCounts(const Context& ctx, const records::ListPlan& plan,
                                  const query::FilterNode& filter) const;
  Result<std::map<std::string, json::Value>> Summaries(const Context& ctx,
                                                       const records::ListPlan& plan,
                                                       const query::FilterNode& filter) const;
  Result<json::Value> StoredSummary(const Context& ctx, const query::FilterNode& filter,
                                    const metastore::MetaColumn& column,
                                    query::AggregateFn function) const;

  Deps d_;
};

}  // namespace oxvane::recordstore
