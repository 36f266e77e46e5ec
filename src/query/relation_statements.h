#pragma once

// The three reads that fill computed columns for a whole page of records at
// once: the linked rows of a links column, the child rows of a child-records
// column and the per-parent aggregate of a rollup column.
//
// Their result columns carry fixed names that the evaluators read: own_id,
// target_id, target_label (links); parent_key, __pk (child records);
// group_key, agg_value (rollups). Each key becomes one argument; no key gives
// WHERE (1=0) and no argument. Pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "query/aggregate_fn.h"
#include "query/dialect.h"
#include "query/statement.h"

namespace oxvane::query {

// SELECT j."own" AS own_id, t."key" AS target_id, t."label" AS target_label
// FROM js.jt j JOIN ts.tt t ON t."key" = j."target" WHERE j."own" IN (...)
Statement BuildLinksQuery(const Dialect& d, std::string_view junction_schema,
                          std::string_view junction_table, std::string_view own_column,
                          std::string_view target_column, std::string_view target_schema,
                          std::string_view target_table, std::string_view target_key_column,
                          std::string_view target_label_column,
                          const std::vector<sql::Value>& own_ids);

// SELECT "fk" AS parent_key, "c1", ... [, "pk" AS __pk] FROM s.t WHERE "fk" IN (...);
// the __pk column only when `child_key_column` is not empty.
Statement BuildChildRecordsQuery(const Dialect& d, std::string_view child_schema,
                                 std::string_view child_table, std::string_view fk_column,
                                 std::string_view child_key_column,
                                 const std::vector<std::string>& columns,
                                 const std::vector<sql::Value>& parent_keys);

// SELECT "fk" AS group_key, FN("target") AS agg_value FROM s.t WHERE "fk" IN (...)
// GROUP BY "fk".
Statement BuildRollupAggregate(const Dialect& d, std::string_view schema, std::string_view table,
                               std::string_view fk_column, std::string_view target_column,
                               AggregateFn function, const std::vector<sql::Value>& keys);

}  // namespace oxvane::query
