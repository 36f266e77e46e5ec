/*
 * Builds the SELECTs that look up related rows for a list of keys in one go. Each function quotes
 * its names through the dialect, has KeyListCondition turn the keys into a WHERE test with its
 * arguments, and passes the "?" text and those arguments to MakeStatement, which writes the
 * placeholders in the dialect's form. The key column is also selected under a fixed alias, so the
 * mixed rows of many keys can be told apart afterwards.
 */
#include "query/relation_statements.h"

#include "lib/base/strings.h"
#include "query/condition.h"
#include "query/read_statements.h"

namespace oxvane::query {

Statement BuildLinksQuery(const Dialect& d, std::string_view junction_schema,
                          std::string_view junction_table, std::string_view own_column,
                          std::string_view target_column, std::string_view target_schema,
                          std::string_view target_table, std::string_view target_key_column,
                          std::string_view target_label_column,
                          const std::vector<sql::Value>& own_ids) {
  // The j. prefix keeps the column unambiguous when both joined tables have one of that name.
  std::string own = "j." + d.QuoteIdent(own_column);
  Condition where = KeyListCondition(d, own, own_ids);
  // This is an inner join, so a link whose target row does not exist gives no result row.
  std::string sql = "SELECT " + own + " AS own_id, t." + d.QuoteIdent(target_key_column) +
                    " AS target_id, t." + d.QuoteIdent(target_label_column) +
                    " AS target_label FROM " + QuoteQualified(d, junction_schema, junction_table) +
                    " j JOIN " + QuoteQualified(d, target_schema, target_table) + " t ON t." +
                    d.QuoteIdent(target_key_column) + " = j." + d.QuoteIdent(target_column) +
                    " WHERE " + where.sql;
  return MakeStatement(d, sql, std::move(where.args));
}

Statement BuildChildRecordsQuery(const Dialect& d, std::string_view child_schema,
                                 std::string_view child_table, std::string_view fk_column,
                                 std::string_view child_key_column,
                                 const std::vector<std::string>& columns,
                                 const std::vector<sql::Value>& parent_keys) {
  std::string fk = d.QuoteIdent(fk_column);
  // parent_key comes first and __pk last, so the requested columns keep their own order in
  // between.
  std::vector<std::string> select{fk + " AS parent_key"};
  for (auto& c : QuoteColumns(d, columns)) select.push_back(std::move(c));
  if (!child_key_column.empty()) select.push_back(d.QuoteIdent(child_key_column) + " AS __pk");
  Condition where = KeyListCondition(d, fk, parent_keys);
  // Only where.args is moved from, so where.sql can be read in the same call whatever order the
  // arguments are evaluated in.
  return MakeStatement(d,
                       "SELECT " + Join(select, ", ") + " FROM " +
                           QuoteQualified(d, child_schema, child_table) + " WHERE " + where.sql,
                       std::move(where.args));
}

Statement BuildRollupAggregate(const Dialect& d, std::string_view schema, std::string_view table,
                               std::string_view fk_column, std::string_view target_column,
                               AggregateFn function, const std::vector<sql::Value>& keys) {
  std::string fk = d.QuoteIdent(fk_column);
  Condition where = KeyListCondition(d, fk, keys);
  // Grouping by the key gives one row per key found; a key that no row holds gets no row at all,
  // not a zero.
  return MakeStatement(d,
                       "SELECT " + fk + " AS group_key, " + std::string(ToString(function)) + "(" +
                           d.QuoteIdent(target_column) + ") AS agg_value FROM " +
                           QuoteQualified(d, schema, table) + " WHERE " + where.sql + " GROUP BY " +
                           fk,
                       std::move(where.args));
}

}  // namespace oxvane::query
