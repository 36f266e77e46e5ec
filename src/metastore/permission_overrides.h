/*
 * Builds its SQL from an OverrideTable, formatting the table and owner column names into the text
 * and binding IDs, levels and times as parameters. Reads pair OverrideSelect with ScanOverride,
 * which must agree on six columns and their order. SetOverride upserts on owner and table, so an
 * owner has at most one override per table.
 */
#pragma once

// Reading and writing permission overrides: the user and group override tables
// share one shape, so one set of statements serves both repositories.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/base/context.h"
#include "lib/base/random.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/repo_sql.h"

namespace oxvane::metastore {

// Both override tables share one shape: (id, <owner>_id, meta_table_id,
// permission, created_at, updated_at) with a unique (<owner>_id, meta_table_id).
struct OverrideTable {
  // Both names go into the SQL unquoted, so they have to be fixed identifiers, never request
  // input.
  std::string_view table;
  std::string_view owner_column;
};
inline constexpr OverrideTable kUserOverrides{"table_permissions", "user_id"};
inline constexpr OverrideTable kGroupOverrides{"group_table_permissions", "group_id"};

template <typename T>
T ScanOverride(const sql::Row& row) {
  // Filled by position: T takes id, owner, table, permission, created_at and updated_at in the
  // order OverrideSelect lists them. Swapping two columns there would still compile but fill the
  // wrong fields.
  return T{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsText(row[2]),
           sql::AsText(row[3]), sql::AsText(row[4]), sql::AsText(row[5])};
}

// The overrides of one owner; `and_table` narrows them to one table.
inline std::string OverrideSelect(const OverrideTable& t, bool and_table) {
  // For kUserOverrides with `and_table` the text ends in "FROM table_permissions WHERE user_id = ?
  // AND meta_table_id = ?", so the owner is bound first and the table second. Without it there is
  // one placeholder.
  return fmt::format(
      "SELECT id, {0}, meta_table_id, permission, created_at, updated_at FROM {1} WHERE {0} = ?{2}",
      t.owner_column, t.table, and_table ? " AND meta_table_id = ?" : "");
}

template <typename T>
Result<std::optional<T>> GetOverride(sql::Db& db, const Context& ctx, const OverrideTable& t,
                                     std::string_view owner_id, std::string_view table_id,
                                     std::string_view prefix) {
  return FindRow<T>(db, ctx, OverrideSelect(t, true), {sql::Text(owner_id), sql::Text(table_id)}, 6,
                    prefix, ScanOverride<T>);
}

template <typename T>
Result<std::vector<T>> ListOverrides(sql::Db& db, const Context& ctx, const OverrideTable& t,
                                     std::string_view owner_id, std::string_view list_prefix,
                                     std::string_view scan_prefix) {
  // The query sets no order, so callers can't rely on one; an owner without overrides gives an
  // empty list.
  return ListRows<T>(db, ctx, OverrideSelect(t, false), {sql::Text(owner_id)}, 6, list_prefix,
                     scan_prefix, ScanOverride<T>);
}

inline Status SetOverride(sql::Db& db, const Context& ctx, const OverrideTable& t,
                          std::string_view id, std::string_view owner_id, std::string_view table_id,
                          std::string_view permission, std::string_view at,
                          std::string_view prefix) {
  // On a conflict the stored row keeps its id and created_at, and the `id` passed in is dropped.
  // `excluded` is the row the insert tried to add.
  std::string q = fmt::format(
      "INSERT INTO {1} (id, {0}, meta_table_id, permission, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT ({0}, meta_table_id) DO UPDATE SET "
      "permission = excluded.permission, updated_at = excluded.updated_at",
      t.owner_column, t.table);
  // `at` is bound twice, so a new row starts with equal created_at and updated_at.
  return db
      .Exec(ctx, q,
            {sql::Text(id), sql::Text(owner_id), sql::Text(table_id), sql::Text(permission),
             sql::Text(at), sql::Text(at)})
      .Wrap(prefix);
}

inline Status DeleteOverride(sql::Db& db, const Context& ctx, const OverrideTable& t,
                             std::string_view owner_id, std::string_view table_id,
                             std::string_view prefix) {
  // The number of deleted rows is not looked at, so removing an override that does not exist
  // succeeds.
  std::string q =
      fmt::format("DELETE FROM {} WHERE {} = ? AND meta_table_id = ?", t.table, t.owner_column);
  return db.Exec(ctx, q, {sql::Text(owner_id), sql::Text(table_id)}).Wrap(prefix);
}

inline Status DeleteAllOverrides(sql::Db& db, const Context& ctx, const OverrideTable& t,
                                 std::string_view owner_id, std::string_view prefix) {
  std::string q = fmt::format("DELETE FROM {} WHERE {} = ?", t.table, t.owner_column);
  return db.Exec(ctx, q, {sql::Text(owner_id)}).Wrap(prefix);
}

}  // namespace oxvane::metastore
