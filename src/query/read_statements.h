#pragma once

// The SELECTs that read records of a user's table: a page of rows, the total
// behind a page, counts per group, column summaries and one column's distinct
// values.
//
// Pure functions: they take a dialect, names and values and return the
// statement text (placeholders in the dialect's form) with its arguments, which
// are the filter condition's arguments and nothing else. Limits and offsets are
// written into the text as decimal numbers. Table names are always qualified
// with their schema. Safe to call from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "query/aggregate_fn.h"
#include "query/dialect.h"
#include "query/filter.h"
#include "query/sort.h"
#include "query/statement.h"

namespace oxvane::query {

// One requested summary: an aggregate function over a column.
struct AggregateSpec {
  std::string column;
  AggregateFn function;
};

// The quoted names, in order.
std::vector<std::string> QuoteColumns(const Dialect& d, const std::vector<std::string>& names);

// Ends `sorts` with an order that leaves no ties between distinguishable rows
// of a table without a primary key: PostgreSQL's row identity (ctid), since
// some of its types (json, xml, point) have no ordering; elsewhere every one
// of `columns` the sorts do not name yet, ascending.
void AppendRowOrder(const Dialect& d, const std::vector<std::string>& columns,
                    std::vector<SortSpec>* sorts);

// SELECT cols FROM s.t [WHERE filter] [ORDER BY ...] LIMIT n [OFFSET m]; OFFSET
// only when the offset is at least 1. Errors: a filter fault ("unsupported
// filter operator: <quoted operator>"), then "select statements must have at least one result
// column".
Result<Statement> BuildSelectRecords(const Dialect& d, std::string_view schema,
                                     std::string_view table,
                                     const std::vector<std::string>& columns,
                                     const FilterNode& filter, const std::vector<SortSpec>& sorts,
                                     uint64_t limit, int64_t offset);

// SELECT COUNT(*) FROM s.t [WHERE filter].
Result<Statement> BuildCountRecords(const Dialect& d, std::string_view schema,
                                    std::string_view table, const FilterNode& filter);

// SELECT g1, ..., COUNT(*) AS group_count FROM s.t [WHERE filter] [GROUP BY g1, ...].
Result<Statement> BuildGroupCounts(const Dialect& d, std::string_view schema,
                                   std::string_view table,
                                   const std::vector<std::string>& group_columns,
                                   const FilterNode& filter);

// SELECT F0("c0") AS agg_0, F1("c1") AS agg_1, ... FROM s.t [WHERE filter].
// Errors, in this order: "no summaries requested"; a filter fault.
Result<Statement> BuildSummaryAggregates(const Dialect& d, std::string_view schema,
                                         std::string_view table, const FilterNode& filter,
                                         const std::vector<AggregateSpec>& summaries);

// SELECT DISTINCT "c" FROM s.t WHERE "c" IS NOT NULL ORDER BY "c" LIMIT n.
Statement BuildDistinctValues(const Dialect& d, std::string_view schema, std::string_view table,
                              std::string_view column, uint64_t limit);

}  // namespace oxvane::query
