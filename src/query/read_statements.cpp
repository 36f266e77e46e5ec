/*
 * Builds the SELECT statements that read records, counts, group counts, summaries and distinct
 * values for a given dialect. Identifiers are quoted through the dialect, filter operands travel
 * as arguments, and MakeStatement joins text and arguments at the end. The builders that take a
 * filter share WhereClause, which fills the argument list in step with the text it returns, so
 * anything bound later in the statement must be appended after it. A filter that cannot be built
 * ends the builder with that error.
 */
#include "query/read_statements.h"

#include <algorithm>

#include "lib/base/strings.h"
#include "query/condition.h"

namespace oxvane::query {
namespace {

// " WHERE <condition>" of the filter, or nothing; the condition's arguments go
// to `args`.
Result<std::string> WhereClause(const Dialect& d, const FilterNode& filter, sql::Args* args) {
  OX_ASSIGN_OR_RETURN(std::optional<Condition> cond, BuildFilterNode(d, filter));
  // A filter without a condition gives empty text, so callers append the result without checking
  // and read the whole table.
  if (!cond) return std::string();
  // The order must stay as it is, because arguments are matched to their placeholders by position.
  for (auto& a : cond->args) args->push_back(std::move(a));
  return " WHERE " + cond->sql;
}

}  // namespace

std::vector<std::string> QuoteColumns(const Dialect& d, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(d.QuoteIdent(n));
  return out;
}

// Extends the sort so that paging with LIMIT and OFFSET has a tie-breaker after the caller's own
// keys. PostgreSQL has ctid, the physical place of a row, which changes when the row is updated.
// Other dialects sort by every column not sorted yet: columns a, b, c with a sort on b descending
// give b DESC, a ASC, c ASC. Rows equal in all columns remain tied there.
void AppendRowOrder(const Dialect& d, const std::vector<std::string>& columns,
                    std::vector<SortSpec>* sorts) {
  if (d.kind == DialectKind::kPostgres) {
    sorts->push_back(SortSpec{"ctid", false});
    return;
  }
  for (const auto& c : columns) {
    // The search covers the entries added by this loop too, so a column listed twice is added
    // once.
    bool named =
        std::any_of(sorts->begin(), sorts->end(), [&](const SortSpec& s) { return s.column == c; });
    if (!named) sorts->push_back(SortSpec{c, false});
  }
}

// The filter is built before the column check, so when both are bad the filter's error is the one
// returned. Without sorts there is no ORDER BY and the database may return rows in any order;
// callers that page can use AppendRowOrder first.
Result<Statement> BuildSelectRecords(const Dialect& d, std::string_view schema,
                                     std::string_view table,
                                     const std::vector<std::string>& columns,
                                     const FilterNode& filter, const std::vector<SortSpec>& sorts,
                                     uint64_t limit, int64_t offset) {
  sql::Args args;
  OX_ASSIGN_OR_RETURN(std::string where, WhereClause(d, filter, &args));
  if (columns.empty()) {
    return Status::Error("select statements must have at least one result column");
  }
  std::string sql = "SELECT " + Join(QuoteColumns(d, columns), ", ") + " FROM " +
                    QuoteQualified(d, schema, table) + where;
  if (!sorts.empty()) {
    std::vector<std::string> keys;
    keys.reserve(sorts.size());
    for (const auto& s : sorts)
      keys.push_back(d.QuoteIdent(s.column) + (s.desc ? " DESC" : " ASC"));
    sql += " ORDER BY " + Join(keys, ", ");
  }
  sql += " LIMIT " + std::to_string(limit);
  // Zero and negative offsets add no clause at all.
  if (offset >= 1 && d.offset_as_argument) {
    sql += " OFFSET ?";
    // The offset's placeholder is the last one in the text, so its argument must follow those of
    // the WHERE clause.
    args.emplace_back(offset);
  } else if (offset >= 1) {
    sql += " OFFSET " + std::to_string(offset);
  }
  return MakeStatement(d, std::move(sql), std::move(args));
}

Result<Statement> BuildCountRecords(const Dialect& d, std::string_view schema,
                                    std::string_view table, const FilterNode& filter) {
  sql::Args args;
  OX_ASSIGN_OR_RETURN(std::string where, WhereClause(d, filter, &args));
  return MakeStatement(d, "SELECT COUNT(*) FROM " + QuoteQualified(d, schema, table) + where,
                       std::move(args));
}

// Without group columns the statement has no GROUP BY and returns a single row with the total
// count.
Result<Statement> BuildGroupCounts(const Dialect& d, std::string_view schema,
                                   std::string_view table,
                                   const std::vector<std::string>& group_columns,
                                   const FilterNode& filter) {
  sql::Args args;
  OX_ASSIGN_OR_RETURN(std::string where, WhereClause(d, filter, &args));
  std::vector<std::string> quoted = QuoteColumns(d, group_columns);
  // A separate copy, because the count belongs in the select list but must not appear in GROUP BY.
  std::vector<std::string> select = quoted;
  select.push_back("COUNT(*) AS group_count");
  std::string sql =
      "SELECT " + Join(select, ", ") + " FROM " + QuoteQualified(d, schema, table) + where;
  if (!quoted.empty()) sql += " GROUP BY " + Join(quoted, ", ");
  return MakeStatement(d, std::move(sql), std::move(args));
}

// Each result column is named after its position in the request, agg_0, agg_1 and so on, so two
// summaries over the same column stay distinct and can be matched back to their specs.
Result<Statement> BuildSummaryAggregates(const Dialect& d, std::string_view schema,
                                         std::string_view table, const FilterNode& filter,
                                         const std::vector<AggregateSpec>& summaries) {
  // Checked first because an empty select list would not be valid SQL.
  if (summaries.empty()) return Status::Error("no summaries requested");
  std::vector<std::string> select;
  select.reserve(summaries.size());
  for (size_t i = 0; i < summaries.size(); ++i) {
    const auto& s = summaries[i];
    select.push_back(std::string(ToString(s.function)) + "(" + d.QuoteIdent(s.column) +
                     ") AS agg_" + std::to_string(i));
  }
  sql::Args args;
  OX_ASSIGN_OR_RETURN(std::string where, WhereClause(d, filter, &args));
  return MakeStatement(
      d, "SELECT " + Join(select, ", ") + " FROM " + QuoteQualified(d, schema, table) + where,
      std::move(args));
}

// Takes no filter and binds no arguments, so nothing here can fail and the result is a plain
// Statement. Nulls are left out, and sorting before the limit means the lowest values are the ones
// kept when there are more than fit.
Statement BuildDistinctValues(const Dialect& d, std::string_view schema, std::string_view table,
                              std::string_view column, uint64_t limit) {
  std::string c = d.QuoteIdent(column);
  return MakeStatement(d,
                       "SELECT DISTINCT " + c + " FROM " + QuoteQualified(d, schema, table) +
                           " WHERE " + c + " IS NOT NULL ORDER BY " + c + " LIMIT " +
                           std::to_string(limit),
                       {});
}

}  // namespace oxvane::query
