/*
 * Builds the INSERT, UPDATE and DELETE statements for single records, rows of many values and link
 * rows. Texts are put together with "?" marks while each value is appended to one argument list,
 * so marks and arguments must be produced in the same order. Rebind, called directly or through
 * MakeStatement, runs last, on the finished text, because it numbers the marks across all clauses.
 */
#include "query/write_statements.h"

#include "lib/base/strings.h"
#include "query/condition.h"

namespace oxvane::query {
namespace {

// The placeholder of one written value, its argument added to `args`; a
// binary value stores the bytes its "\\x" text stands for, a UTC time
// for an instant says its zone where the session's would count.
std::string_view Mark(const Dialect& d, const FieldValue& f, sql::Args* args) {
  // The binary case is decided first, so the UTC suffix is never added to such a value.
  if (f.binary) return BytesPlaceholder(d, f.value, args);
  const auto* text = std::get_if<std::string>(&f.value);
  if (f.utc && text != nullptr && d.kind == DialectKind::kPostgres) {
    // Only text gets the suffix: "2024-01-02 03:04:05" is bound as "2024-01-02 03:04:05+00". A
    // null or a number falls through and is bound unchanged.
    args->push_back(*text + "+00");
    return "?";
  }
  args->push_back(f.value);
  return "?";
}

// The INSERT text with "?" placeholders and its arguments.
std::string InsertSql(const Dialect& d, std::string_view schema, std::string_view table,
                      const std::vector<FieldValue>& fields, sql::Args* args) {
  std::string sql = "INSERT INTO " + QuoteQualified(d, schema, table);
  if (fields.empty()) {
    // MySQL takes an empty value list as a row of defaults; PostgreSQL and
    // SQLite refuse it and need DEFAULT VALUES instead.
    return sql + (d.kind == DialectKind::kMySQL ? " VALUES ()" : " DEFAULT VALUES");
  }
  std::string columns;
  std::string marks;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      columns.push_back(',');
      marks.push_back(',');
    }
    columns += d.QuoteIdent(fields[i].column);
    // Mark also appends the argument, so it must run exactly once per field and in column order.
    marks += Mark(d, fields[i], args);
  }
  return sql + " (" + columns + ") VALUES (" + marks + ")";
}

// `"c" = ?` with the value as argument, or `"c" IS NULL` for a null value.
std::string EqualityTest(const Dialect& d, std::string_view column, const sql::Value& value,
                         sql::Args* args) {
  // SQL's = NULL is never true, so a null needs its own test; it adds no argument.
  if (sql::IsNull(value)) return d.QuoteIdent(column) + " IS NULL";
  args->push_back(value);
  return d.QuoteIdent(column) + " = ?";
}

}  // namespace

Statement BuildInsertRecord(const Dialect& d, std::string_view schema, std::string_view table,
                            const std::vector<FieldValue>& fields) {
  sql::Args args;
  std::string sql = InsertSql(d, schema, table, fields, &args);
  // Has to be added before MakeStatement takes the text. Where the dialect lacks RETURNING, the
  // statement gives back no row.
  if (d.supports_returning) sql += " RETURNING *";
  return MakeStatement(d, sql, std::move(args));
}

Statement BuildBulkInsert(const Dialect& d, std::string_view schema, std::string_view table,
                          const std::vector<FieldValue>& fields) {
  sql::Args args;
  std::string sql = InsertSql(d, schema, table, fields, &args);
  return MakeStatement(d, sql, std::move(args));
}

// Returns text only; the arguments are the caller's, row after row, one for each column.
std::string BuildMultiRowInsert(const Dialect& d, std::string_view schema, std::string_view table,
                                const std::vector<std::string>& columns, size_t rows,
                                const std::vector<std::string_view>& marks) {
  std::string sql = "INSERT INTO " + QuoteQualified(d, schema, table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql.push_back(',');
    sql += d.QuoteIdent(columns[i]);
  }
  sql += ") VALUES ";
  std::string row = "(";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) row.push_back(',');
    // A marks list shorter than the columns is allowed: columns past its end get a plain "?".
    row += i < marks.size() ? marks[i] : "?";
  }
  row.push_back(')');
  // The extra 1 is for the comma between rows. Three rows of "(?,?)" reserve 18 more characters
  // and use 17.
  sql.reserve(sql.size() + rows * (row.size() + 1));
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) sql.push_back(',');
    sql += row;
  }
  return Rebind(d, sql);
}

Result<Statement> BuildUpdateRecord(const Dialect& d, std::string_view schema,
                                    std::string_view table, const std::vector<FieldValue>& fields,
                                    const FieldValue& key) {
  // Checked first because SET with nothing after it is not valid SQL.
  if (fields.empty()) return Status::Error("update statements must have at least one Set clause");
  sql::Args args;
  std::vector<std::string> sets;
  sets.reserve(fields.size());
  for (const auto& f : fields) {
    sets.push_back(d.QuoteIdent(f.column) + " = " + std::string(Mark(d, f, &args)));
  }
  std::string sql = "UPDATE " + QuoteQualified(d, schema, table) + " SET " + Join(sets, ", ") +
                    " WHERE " + d.QuoteIdent(key.column) + " = ";
  // The key is marked after all fields, since its placeholder stands last. It passes through Mark
  // too, so a binary key is compared as the bytes that were stored.
  sql += Mark(d, key, &args);
  if (d.supports_returning) sql += " RETURNING *";
  return MakeStatement(d, sql, std::move(args));
}

Statement BuildUpdateColumnByPK(const Dialect& d, std::string_view schema, std::string_view table,
                                std::string_view column, const sql::Value& value,
                                std::string_view pk_column, const sql::Value& pk_value) {
  // Both values are bound as given, without Mark's conversions, the new value before the key.
  return MakeStatement(d,
                       "UPDATE " + QuoteQualified(d, schema, table) + " SET " +
                           d.QuoteIdent(column) + " = ? WHERE " + d.QuoteIdent(pk_column) + " = ?",
                       {value, pk_value});
}

Statement BuildDeleteRecord(const Dialect& d, std::string_view schema, std::string_view table,
                            const FieldValue& key) {
  sql::Args args;
  std::string sql = "DELETE FROM " + QuoteQualified(d, schema, table) + " WHERE " +
                    d.QuoteIdent(key.column) + " = ";
  // Uses the same conversion as the inserts, so a key finds the row that was written with it.
  sql += Mark(d, key, &args);
  return MakeStatement(d, sql, std::move(args));
}

Statement BuildDeleteLinkRow(const Dialect& d, std::string_view schema,
                             std::string_view junction_table, std::string_view first_column,
                             const sql::Value& first_value, std::string_view second_column,
                             const sql::Value& second_value) {
  sql::Args args;
  std::string where;
  // With one column on both sides a single test is written, on the second value; the first is not
  // used.
  if (first_column == second_column) {
    where = EqualityTest(d, second_column, second_value, &args);
  } else {
    // Ordering by quoted name makes the text independent of the caller's order: ("b_id", "a_id")
    // and ("a_id", "b_id") both test "a_id" first. Each value moves with its column, so the
    // arguments are appended in that same order.
    bool swap = d.QuoteIdent(second_column) < d.QuoteIdent(first_column);
    const auto& [c1, v1] =
        swap ? std::pair(second_column, &second_value) : std::pair(first_column, &first_value);
    const auto& [c2, v2] =
        swap ? std::pair(first_column, &first_value) : std::pair(second_column, &second_value);
    where = EqualityTest(d, c1, *v1, &args);
    where += " AND " + EqualityTest(d, c2, *v2, &args);
  }
  return MakeStatement(
      d, "DELETE FROM " + QuoteQualified(d, schema, junction_table) + " WHERE " + where,
      std::move(args));
}

}  // namespace oxvane::query
