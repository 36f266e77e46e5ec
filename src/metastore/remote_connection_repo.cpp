/*
 * Stores remote connections with one SQL statement per method. Get and List share kRemoteColumns
 * and ScanRemote, so both read the same columns in the same order. Update and Delete tell from the
 * affected row count whether the ID existed, and a failing statement returns an error wrapped with
 * the name of its step.
 */
#include "metastore/remote_connection_repo.h"

#include <fmt/format.h>

#include "metastore/common.h"
#include "metastore/repo_sql.h"

namespace oxvane::metastore {
namespace {

// ScanRemote reads these by position. A column added here needs a field there, and the width 7
// passed by Get and List has to rise with it.
constexpr std::string_view kRemoteColumns =
    "id, name, url, token_encrypted, token_prefix, created_at, updated_at";

RemoteConnection ScanRemote(const sql::Row& row) {
  return RemoteConnection{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsText(row[2]),
                          sql::AsText(row[3]), sql::AsText(row[4]), sql::AsText(row[5]),
                          sql::AsText(row[6])};
}

}  // namespace

Status RemoteConnectionRepo::Create(const Context& ctx, const RemoteConnection& r) {
  return db_
      ->Exec(ctx,
             "INSERT INTO remote_connections (id, name, url, token_encrypted, token_prefix, "
             "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
             {r.id, r.name, r.url, r.token_encrypted, r.token_prefix, r.created_at, r.updated_at})
      .Wrap("insert remote connection");
}

Result<std::optional<RemoteConnection>> RemoteConnectionRepo::Get(const Context& ctx,
                                                                  std::string_view id) {
  std::string q = fmt::format("SELECT {} FROM remote_connections WHERE id = ?", kRemoteColumns);
  return FindRow<RemoteConnection>(*db_, ctx, q, {sql::Text(id)}, 7, "get remote connection",
                                   ScanRemote);
}

Result<std::vector<RemoteConnection>> RemoteConnectionRepo::List(const Context& ctx) {
  // Plain byte order would put "Zeta" before "alpha"; NOCASE puts it after. It folds ASCII letters
  // only.
  return ListRows<RemoteConnection>(
      *db_, ctx,
      fmt::format("SELECT {} FROM remote_connections ORDER BY name COLLATE NOCASE", kRemoteColumns),
      {}, 7, "list remote connections", "scan remote connection", ScanRemote);
}

Result<bool> RemoteConnectionRepo::Update(const Context& ctx, const RemoteConnection& r) {
  // The ID is bound last because its placeholder follows the five SET values.
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ExecResult res,
      db_->Exec(ctx,
                "UPDATE remote_connections SET name = ?, url = ?, token_encrypted = ?, "
                "token_prefix = ?, updated_at = ? WHERE id = ?",
                {r.name, r.url, r.token_encrypted, r.token_prefix, r.updated_at, r.id}),
      "update remote connection");
  // Matched rows count even when the new values equal the old ones, so false means that the ID is
  // unknown.
  return res.rows_affected > 0;
}

Result<bool> RemoteConnectionRepo::Delete(const Context& ctx, std::string_view id) {
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ExecResult res,
      db_->Exec(ctx, "DELETE FROM remote_connections WHERE id = ?", {sql::Text(id)}),
      "delete remote connection");
  // Deleting the same ID twice gives true, then false.
  return res.rows_affected > 0;
}

}  // namespace oxvane::metastore
