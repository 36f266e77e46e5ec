#pragma once

// What the repositories of the single-row settings tables share: each table
// holds at most one row with key 1. A read that finds no row returns the
// setting's default and no error; a write replaces the row (delete and insert
// in one transaction), so readers see the old row or the new one, never
// neither. The stored values are not checked here.

#include <memory>
#include <optional>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::metastore {

// Error prefixes of one replace transaction. An empty `commit` returns a failed
// commit unwrapped.
struct ReplaceSteps {
  std::string_view begin;
  std::string_view clear;
  std::string_view insert;
  std::string_view commit;
};

// Replaces the row with key 1: `delete_sql` then `insert_sql` (binding `value`),
// committed together. `delete_sql` and `insert_sql` are fixed statements.
inline Status ReplaceRow(sql::Db& db, const Context& ctx, std::string_view delete_sql,
                         std::string_view insert_sql, const sql::Value& value,
                         const ReplaceSteps& steps) {
  OX_ASSIGN_OR_RETURN_WRAP(std::unique_ptr<sql::Tx> tx, db.Begin(ctx), steps.begin);
  OX_RETURN_IF_ERROR_WRAP(tx->Exec(ctx, delete_sql).status(), steps.clear);
  OX_RETURN_IF_ERROR_WRAP(tx->Exec(ctx, insert_sql, {value}).status(), steps.insert);
  Status committed = tx->Commit();
  return steps.commit.empty() ? committed : committed.Wrap(steps.commit);
}

// The first column of the first row, or nullopt when there is no row.
inline Result<std::optional<sql::Value>> QueryOne(sql::Db& db, const Context& ctx,
                                                  std::string_view sql) {
  OX_ASSIGN_OR_RETURN(sql::ResultSet rs, db.Query(ctx, sql));
  if (rs.empty()) return std::optional<sql::Value>();
  return std::optional<sql::Value>(rs.rows[0][0]);
}

}  // namespace oxvane::metastore
