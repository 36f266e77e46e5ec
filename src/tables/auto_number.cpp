#include "tables/auto_number.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "query/write_statements.h"

namespace oxvane::tables {
namespace {

// One batch of keys in key order, after `after` when given.
Result<std::vector<sql::Value>> KeyBatch(const Context& ctx, sql::Executor& ex,
                                         const query::Dialect& d, std::string_view schema,
                                         std::string_view table, std::string_view pk_column,
                                         const sql::Value* after, size_t batch_rows) {
  const std::string pk = d.QuoteIdent(pk_column);
  std::string text = fmt::format("SELECT {} FROM {}", pk, query::QuoteQualified(d, schema, table));
  sql::Args args;
  if (after != nullptr) {
    text += fmt::format(" WHERE {} > ?", pk);
    args.push_back(*after);
  }
  text += fmt::format(" ORDER BY {} LIMIT {}", pk, batch_rows);
  auto rs = ex.Query(ctx, query::Rebind(d, text), args);
  if (!rs.ok()) return rs.Wrap("list existing rows");
  std::vector<sql::Value> keys;
  keys.reserve(rs->rows.size());
  for (sql::Row& r : rs->rows) {
    if (r.size() == 0) return Errorf("list existing rows: no key column in the answer");
    keys.push_back(std::move(r.values[0]));
  }
  return keys;
}

std::string PlainText(const sql::Value& v) { return sql::AsText(v); }
}  // namespace

Result<int64_t> BackfillAutoNumberColumn(const Context& ctx, sql::Db& pool,
                                         const query::Dialect& dialect, std::string_view schema,
                                         std::string_view table, std::string_view column,
                                         std::string_view pk_column, size_t batch_rows) {
  if (batch_rows == 0) batch_rows = kBackfillBatchRows;
  // The first batch is read outside any transaction: an empty table needs none.
  OX_ASSIGN_OR_RETURN(std::vector<sql::Value> keys,
                      KeyBatch(ctx, pool, dialect, schema, table, pk_column, nullptr, batch_rows));
  if (keys.empty()) return int64_t{1};
  // The write lock comes first: a transaction that reads and then writes
  // cannot wait for SQLite's lock once another writer committed meanwhile, and
  // fails at once with "database is locked". Servers take their row locks as
  // the updates go.
  OX_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, pool.Begin(ctx, sql::TxMode::kImmediate));
  // Read again inside: a row added since the first reading gets its number too.
  OX_ASSIGN_OR_RETURN(keys,
                      KeyBatch(ctx, *tx, dialect, schema, table, pk_column, nullptr, batch_rows));
  int64_t next = 1;
  while (!keys.empty()) {
    for (const sql::Value& key : keys) {
      query::Statement stmt =
          query::BuildUpdateColumnByPK(dialect, schema, table, column, next, pk_column, key);
      if (auto r = tx->Exec(ctx, stmt.sql, stmt.args); !r.ok()) {
        return r.status().Wrap(fmt::format("backfill row {}", PlainText(key)));
      }
      ++next;
    }
    if (keys.size() < batch_rows) break;
    const sql::Value last = keys.back();
    OX_ASSIGN_OR_RETURN(keys,
                        KeyBatch(ctx, *tx, dialect, schema, table, pk_column, &last, batch_rows));
  }
  OX_RETURN_IF_ERROR(tx->Commit());
  return next;
}

}  // namespace oxvane::tables
