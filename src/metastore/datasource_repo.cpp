#include "metastore/datasource_repo.h"

#include <fmt/format.h>

#include "metastore/common.h"
#include "metastore/repo_sql.h"

namespace oxvane::metastore {
namespace {

constexpr std::string_view kDataSourceColumns =
    "id, name, db_type, host, port, database, username, encrypted_password, ssl_mode, "
    "file_path, status, last_introspected_at, created_at, updated_at";
constexpr std::string_view kRemoteColumns =
    "id, name, url, token_encrypted, token_prefix, created_at, updated_at";
constexpr std::string_view kSnippetColumns =
    "id, data_source_id, user_id, name, sql, created_at, updated_at";

// The store never writes NULL into these columns; one found there means the row
// was changed behind the store's back, and reading it as "" would hide that.
Result<std::string> RequiredText(const sql::Row& row, size_t i, std::string_view column) {
  if (sql::IsNull(row[i])) {
    return Errorf("column {} ({}): converting NULL to string is unsupported", i, column);
  }
  return sql::AsText(row[i]);
}

Result<DataSource> ScanDataSource(const sql::Row& row) {
  DataSource ds;
  ds.id = sql::AsText(row[0]);
  ds.name = sql::AsText(row[1]);
  ds.db_type = sql::AsText(row[2]);
  OX_ASSIGN_OR_RETURN(ds.host, RequiredText(row, 3, "host"));
  if (sql::IsNull(row[4])) {
    return Errorf("column 4 (port): converting NULL to int64 is unsupported");
  }
  ds.port = sql::AsInt(row[4]);
  OX_ASSIGN_OR_RETURN(ds.database, RequiredText(row, 5, "database"));
  OX_ASSIGN_OR_RETURN(ds.username, RequiredText(row, 6, "username"));
  OX_ASSIGN_OR_RETURN(ds.encrypted_password, RequiredText(row, 7, "encrypted_password"));
  OX_ASSIGN_OR_RETURN(ds.ssl_mode, RequiredText(row, 8, "ssl_mode"));
  OX_ASSIGN_OR_RETURN(ds.file_path, RequiredText(row, 9, "file_path"));
  OX_ASSIGN_OR_RETURN(ds.status, RequiredText(row, 10, "status"));
  ds.last_introspected_at = sql::AsOptText(row[11]);
  ds.created_at = sql::AsText(row[12]);
  ds.updated_at = sql::AsText(row[13]);
  return ds;
}

RemoteConnection ScanRemote(const sql::Row& row) {
  return RemoteConnection{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsText(row[2]),
                          sql::AsText(row[3]), sql::AsText(row[4]), sql::AsText(row[5]),
                          sql::AsText(row[6])};
}

SqlSnippet ScanSnippet(const sql::Row& row) {
  return SqlSnippet{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsText(row[2]),
                    sql::AsText(row[3]), sql::AsText(row[4]), sql::AsText(row[5]),
                    sql::AsText(row[6])};
}

}  // namespace

// ---- DataSourceRepo ----

Status DataSourceRepo::Create(const Context& ctx, const DataSource& d) {
  return db_
      ->Exec(ctx,
             "INSERT INTO data_sources (id, name, db_type, host, port, database, username, "
             "encrypted_password, ssl_mode, file_path, status, created_at, updated_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {d.id, d.name, d.db_type, d.host, d.port, d.database, d.username, d.encrypted_password,
              d.ssl_mode, d.file_path, d.status, d.created_at, d.updated_at})
      .Wrap("insert data source");
}

Result<std::optional<DataSource>> DataSourceRepo::Get(const Context& ctx, std::string_view id) {
  std::string q = fmt::format("SELECT {} FROM data_sources WHERE id = ?", kDataSourceColumns);
  return FindRow<DataSource>(*db_, ctx, q, {sql::Text(id)}, 14, "get data source", ScanDataSource);
}

Result<std::vector<DataSource>> DataSourceRepo::List(const Context& ctx) {
  return ListRows<DataSource>(
      *db_, ctx,
      fmt::format("SELECT {} FROM data_sources ORDER BY created_at DESC", kDataSourceColumns), {},
      14, "list data sources", "scan data source", ScanDataSource);
}

Status DataSourceRepo::Delete(const Context& ctx, std::string_view id) {
  return ExecByKey(*db_, ctx, "DELETE FROM data_sources WHERE id = ?", {sql::Text(id)},
                   "delete data source", kErrDataSourceNotFound);
}

Status DataSourceRepo::MarkSynced(const Context& ctx, std::string_view id,
                                  std::string_view synced_at, std::string_view updated_at) {
  return db_
      ->Exec(ctx,
             "UPDATE data_sources SET status = 'ready', last_introspected_at = ?, "
             "updated_at = ? WHERE id = ?",
             {sql::Text(synced_at), sql::Text(updated_at), sql::Text(id)})
      .Wrap("mark data source synced");
}

// ---- RemoteConnectionRepo ----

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
  return ListRows<RemoteConnection>(
      *db_, ctx,
      fmt::format("SELECT {} FROM remote_connections ORDER BY name COLLATE NOCASE", kRemoteColumns),
      {}, 7, "list remote connections", "scan remote connection", ScanRemote);
}

Result<bool> RemoteConnectionRepo::Update(const Context& ctx, const RemoteConnection& r) {
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ExecResult res,
      db_->Exec(ctx,
                "UPDATE remote_connections SET name = ?, url = ?, token_encrypted = ?, "
                "token_prefix = ?, updated_at = ? WHERE id = ?",
                {r.name, r.url, r.token_encrypted, r.token_prefix, r.updated_at, r.id}),
      "update remote connection");
  return res.rows_affected > 0;
}

Result<bool> RemoteConnectionRepo::Delete(const Context& ctx, std::string_view id) {
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ExecResult res,
      db_->Exec(ctx, "DELETE FROM remote_connections WHERE id = ?", {sql::Text(id)}),
      "delete remote connection");
  return res.rows_affected > 0;
}

// ---- SqlSnippetRepo ----

Status SqlSnippetRepo::Create(const Context& ctx, const SqlSnippet& s) {
  return db_
      ->Exec(ctx,
             "INSERT INTO sql_snippets (id, data_source_id, user_id, name, sql, created_at, "
             "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
             {s.id, s.data_source_id, s.user_id, s.name, s.sql, s.created_at, s.updated_at})
      .Wrap("insert sql snippet");
}

Result<std::optional<SqlSnippet>> SqlSnippetRepo::Get(const Context& ctx, std::string_view id,
                                                      std::string_view user_id) {
  std::string q =
      fmt::format("SELECT {} FROM sql_snippets WHERE id = ? AND user_id = ?", kSnippetColumns);
  return FindRow<SqlSnippet>(*db_, ctx, q, {sql::Text(id), sql::Text(user_id)}, 7,
                             "get sql snippet", ScanSnippet);
}

Result<std::vector<SqlSnippet>> SqlSnippetRepo::List(const Context& ctx,
                                                     std::string_view data_source_id,
                                                     std::string_view user_id) {
  return ListRows<SqlSnippet>(
      *db_, ctx,
      fmt::format("SELECT {} FROM sql_snippets WHERE data_source_id = ? AND user_id = ? "
                  "ORDER BY updated_at DESC",
                  kSnippetColumns),
      {sql::Text(data_source_id), sql::Text(user_id)}, 7, "list sql snippets", "scan sql snippet",
      ScanSnippet);
}

Status SqlSnippetRepo::Update(const Context& ctx, std::string_view id, std::string_view user_id,
                              std::string_view name, std::string_view sql_text,
                              std::string_view updated_at) {
  return ExecByKey(*db_, ctx,
                   "UPDATE sql_snippets SET name = ?, sql = ?, updated_at = ? "
                   "WHERE id = ? AND user_id = ?",
                   {sql::Text(name), sql::Text(sql_text), sql::Text(updated_at), sql::Text(id),
                    sql::Text(user_id)},
                   "update sql snippet", kErrSqlSnippetNotFound);
}

Status SqlSnippetRepo::Delete(const Context& ctx, std::string_view id, std::string_view user_id) {
  return ExecByKey(*db_, ctx, "DELETE FROM sql_snippets WHERE id = ? AND user_id = ?",
                   {sql::Text(id), sql::Text(user_id)}, "delete sql snippet",
                   kErrSqlSnippetNotFound);
}

}  // namespace oxvane::metastore
