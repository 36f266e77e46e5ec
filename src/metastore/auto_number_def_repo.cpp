/*
 * Creates the counters of auto-number columns and hands out their numbers. The stored next_value
 * is the number the next claim will return, so a counter created with 1 yields 1 first.
 */
#include "metastore/auto_number_def_repo.h"

#include <unordered_map>

#include "lib/base/random.h"
#include "metastore/common.h"
#include "metastore/repo_sql.h"
#include "metastore/stored_json.h"

namespace oxvane::metastore {

Status AutoNumberDefRepo::Create(const Context& ctx, std::string_view id,
                                 std::string_view column_id, int64_t next_value,
                                 std::string_view created_at) const {
  return InsertAutoNumberDef(*db_, ctx, id, column_id, next_value, created_at);
}

// Taking an executor lets a caller add the counter in the same transaction as its other writes;
// Create passes the plain database handle.
Status InsertAutoNumberDef(sql::Executor& ex, const Context& ctx, std::string_view id,
                           std::string_view column_id, int64_t next_value,
                           std::string_view created_at) {
  return ExecWrap(ex, ctx,
                  "INSERT INTO auto_number_defs (id, meta_column_id, next_value, created_at) "
                  "VALUES (?, ?, ?, ?)",
                  {sql::Text(id), sql::Text(column_id), next_value, sql::Text(created_at)},
                  "insert auto_number def");
}

Result<int64_t> AutoNumberDefRepo::ClaimNext(const Context& ctx, std::string_view column_id) const {
  // RETURNING sees the row after the update, hence the minus one: a stored 5 becomes 6 and the
  // claim returns 5.
  auto rs = db_->Query(ctx,
                       "UPDATE auto_number_defs SET next_value = next_value + 1 "
                       "WHERE meta_column_id = ? RETURNING next_value - 1",
                       {sql::Text(column_id)});
  if (!rs.ok()) return rs.Wrap("claim next auto_number value");
  // No row came back, so no counter matched the column.
  if (rs->rows.empty()) return Status::Of(kErrColumnNotFound);
  return sql::AsInt(rs->rows[0][0]);
}

}  // namespace oxvane::metastore
