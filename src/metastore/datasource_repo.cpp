/*
 * Keeps the connection records of user databases and works out the schema a new table goes to by
 * default. Reads by ID run through Find, which can answer from a shared cache, and Get copies what
 * Find returns; List queries the database directly. Both ways of reading end in ScanDataSource,
 * which rejects a row with an unexpected NULL rather than returning a partly filled record.
 */
#include "metastore/datasource_repo.h"

#include <fmt/format.h>

#include "metastore/common.h"
#include "metastore/meta_cache.h"
#include "metastore/repo_sql.h"

namespace oxvane::metastore {
namespace {

// ScanDataSource reads these by position, id at 0 to updated_at at 13, and the readers pass the
// width 14; a column added or moved here must be followed in both.
constexpr std::string_view kDataSourceColumns =
    "id, name, db_type, host, port, database, username, encrypted_password, ssl_mode, "
    "file_path, status, last_introspected_at, created_at, updated_at";

// The store never writes NULL into these columns; one found there means the row
// was changed behind the store's back, and reading it as "" would hide that.
Result<std::string> RequiredText(const sql::Row& row, size_t i, std::string_view column) {
  // The message carries the zero-based index, so a NULL host is reported as "column 3 (host)".
  if (sql::IsNull(row[i])) {
    return Errorf("column {} ({}): converting NULL to string is unsupported", i, column);
  }
  return sql::AsText(row[i]);
}

Result<DataSource> ScanDataSource(const sql::Row& row) {
  DataSource ds;
  ds.id = sql::AsText(row[0]);
  ds.name = sql::AsText(row[1]);
  // An unknown type name does not fail the scan: its text is kept and the value stays empty, so
  // such a source can still be listed and deleted.
  ds.db_type = StoredDbType::FromText(sql::AsText(row[2]));
  OX_ASSIGN_OR_RETURN(ds.host, RequiredText(row, 3, "host"));
  // Checked apart from the others because RequiredText yields text and the port is an integer.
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
  // NULL is legitimate here: it marks a source that MarkSynced has not yet touched.
  ds.last_introspected_at = sql::AsOptText(row[11]);
  ds.created_at = sql::AsText(row[12]);
  ds.updated_at = sql::AsText(row[13]);
  return ds;
}

}  // namespace

Status DataSourceRepo::Create(const Context& ctx, const DataSource& d) {
  return db_
      ->Exec(ctx,
             "INSERT INTO data_sources (id, name, db_type, host, port, database, username, "
             "encrypted_password, ssl_mode, file_path, status, created_at, updated_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {d.id, d.name, sql::Text(d.db_type.text()), d.host, d.port, d.database, d.username,
              d.encrypted_password, d.ssl_mode, d.file_path, d.status, d.created_at, d.updated_at})
      .Wrap("insert data source");
}

Result<std::optional<DataSource>> DataSourceRepo::Get(const Context& ctx, std::string_view id) {
  OX_ASSIGN_OR_RETURN(std::shared_ptr<const DataSource> found, Find(ctx, id));
  if (!found) return std::optional<DataSource>();
  // Copies the record, so the caller may change its own without touching the shared one.
  return std::optional<DataSource>(*found);
}

Result<std::shared_ptr<const DataSource>> DataSourceRepo::Find(const Context& ctx,
                                                               std::string_view id) {
  // Every request that reaches a user database reads its record: the text is
  // made once.
  static const std::string kSql =
      fmt::format("SELECT {} FROM data_sources WHERE id = ?", kDataSourceColumns);
  // Captures by reference, which is enough because it is only handed to the FindShared call below.
  auto read = [&] {
    return FindRow<DataSource>(*db_, ctx, kSql, {sql::Text(id)}, 14, "get data source",
                               ScanDataSource);
  };
  // Without a cache the first argument is null, and the record comes from the read above.
  return FindShared(cache_ ? &cache_->sources : nullptr, id, read);
}

Result<std::vector<DataSource>> DataSourceRepo::List(const Context& ctx) {
  // Equal created_at values have no tie-break, so their relative order is not fixed. One row that
  // fails to scan fails the whole list.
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
  // The affected row count is not looked at, which is why an unknown ID still gives success.
  return db_
      ->Exec(ctx,
             "UPDATE data_sources SET status = 'ready', last_introspected_at = ?, "
             "updated_at = ? WHERE id = ?",
             {sql::Text(synced_at), sql::Text(updated_at), sql::Text(id)})
      .Wrap("mark data source synced");
}

std::string DefaultSchema(const DataSource& ds) {
  const std::optional<sql::DbType>& type = ds.db_type.value();
  // Stored text that names no known type has no value to switch on.
  if (!type) return {};
  switch (*type) {
    case sql::DbType::kPostgres:
      return "public";
    case sql::DbType::kMySQL:
    case sql::DbType::kMariaDB:
      // On these two a schema and a database are the same thing, so a source on "shop" gives
      // "shop".
      return ds.database;
    case sql::DbType::kSQLite:
      return "main";
  }
  return {};
}

}  // namespace oxvane::metastore
