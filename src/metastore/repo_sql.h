#pragma once

// Small statement helpers shared by the catalogue, definition and view stores:
// wrapped execution, immediate transactions and row listings with the
// "list ...: " / "scan ...: " error prefixes of the stores, and single-row
// lookups.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/common.h"

namespace oxvane::metastore {

// Begins an immediate transaction, so that work which reads and then writes
// waits for the write lock up front ("begin tx: ..." on failure).
inline Result<std::unique_ptr<sql::Tx>> BeginTx(sql::Db& db, const Context& ctx) {
  auto tx = db.Begin(ctx, sql::TxMode::kImmediate);
  if (!tx.ok()) return tx.status().Wrap("begin tx");
  return tx;
}

// Runs one statement, wrapping a failure with `prefix`.
inline Status ExecWrap(sql::Executor& ex, const Context& ctx, std::string_view sql,
                       const sql::Args& args, std::string_view prefix) {
  auto res = ex.Exec(ctx, sql, args);
  if (!res.ok()) return res.status().Wrap(prefix);
  return Status();
}

// Runs an update or delete by key that must touch a row: a failure is wrapped
// with `prefix`, no row touched gives `not_found` itself.
inline Status ExecByKey(sql::Executor& ex, const Context& ctx, std::string_view sql,
                        const sql::Args& args, std::string_view prefix,
                        const ErrorKind& not_found) {
  auto res = ex.Exec(ctx, sql, args);
  if (!res.ok()) return res.status().Wrap(prefix);
  return CheckAffected(*res, not_found);
}

// Fails when a result does not have the `want` columns a reader expects.
inline Status CheckRowWidth(const std::vector<std::string>& columns, size_t want) {
  if (columns.size() != want) return Errorf("expected {} columns, got {}", want, columns.size());
  return Status();
}

// Runs a listing query and converts each row with `scan` (returning T or
// Result<T>); a failing query is wrapped with `list_prefix`, a row of the wrong
// width or a failing conversion with `scan_prefix`.
template <typename T, typename Scan>
Result<std::vector<T>> ListRows(sql::Executor& ex, const Context& ctx, std::string_view sql,
                                const sql::Args& args, size_t width, std::string_view list_prefix,
                                std::string_view scan_prefix, Scan scan) {
  auto rs = ex.Query(ctx, sql, args);
  if (!rs.ok()) return rs.Wrap(list_prefix);
  std::vector<T> out;
  if (rs->rows.empty()) return out;
  OX_RETURN_IF_ERROR_WRAP(CheckRowWidth(rs->columns, width), scan_prefix);
  out.reserve(rs->rows.size());
  for (const sql::Row& r : rs->rows) {
    Result<T> item = scan(r);
    if (!item.ok()) return item.Wrap(scan_prefix);
    out.push_back(std::move(item).value());
  }
  return out;
}

// Runs a lookup of at most one row and converts it with `scan` (T or Result<T>):
// no row gives std::nullopt and no error. Every failure (query, width,
// conversion) is wrapped with `prefix`.
template <typename T, typename Scan>
Result<std::optional<T>> FindRow(sql::Executor& ex, const Context& ctx, std::string_view sql,
                                 const sql::Args& args, size_t width, std::string_view prefix,
                                 Scan scan) {
  auto rs = ex.Query(ctx, sql, args);
  if (!rs.ok()) return rs.Wrap(prefix);
  if (rs->rows.empty()) return std::optional<T>();
  OX_RETURN_IF_ERROR_WRAP(CheckRowWidth(rs->columns, width), prefix);
  Result<T> item = scan(rs->rows.front());
  if (!item.ok()) return item.Wrap(prefix);
  return std::optional<T>(std::move(item).value());
}

// An update of a definition by its column: no row updated means the column has
// no such definition (kErrColumnNotFound, unwrapped).
inline Status UpdateByColumn(sql::Executor& ex, const Context& ctx, std::string_view sql,
                             const sql::Args& args, std::string_view prefix) {
  return ExecByKey(ex, ctx, sql, args, prefix, kErrColumnNotFound);
}

// A listing of one text column, such as the names of dependent columns.
inline Result<std::vector<std::string>> ListNames(sql::Executor& ex, const Context& ctx,
                                                  std::string_view sql, const sql::Args& args,
                                                  std::string_view list_prefix,
                                                  std::string_view scan_prefix) {
  return ListRows<std::string>(ex, ctx, sql, args, 1, list_prefix, scan_prefix,
                               [](const sql::Row& r) { return sql::AsText(r[0]); });
}

}  // namespace oxvane::metastore
