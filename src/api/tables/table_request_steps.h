#pragma once

// The request steps the table, column, computed-column and links-column
// routes share: the path's table and column, the body cap, the connection to
// the table's database and its structure turn.

#include <memory>
#include <string_view>

#include "datasource/manager.h"
#include "datasource/structure_changes.h"
#include "lib/base/result.h"
#include "lib/http/http.h"
#include "lib/sql/sql.h"
#include "metastore/datasource_repo.h"
#include "metastore/meta_repo.h"
#include "query/dialect.h"
#include "security/settings.h"

namespace oxvane::handlers {

// The path's table: 404 "table not found", 500 `lookup_failed`.
Result<metastore::MetaTable> LoadPathTable(const http::Request& req,
                                           const metastore::MetaRepo& meta);

// The path's column of the path's table: 404 with `not_found_message`, 500
// `lookup_failed`.
Result<metastore::MetaColumn> LoadPathColumn(const http::Request& req,
                                             const metastore::MetaRepo& meta,
                                             std::string_view not_found_message);

// The cap of a JSON request body under the live settings (null: the defaults).
size_t MaxBodyBytes(const security::Store* settings);

// A table's data source, its pool and its dialect.
struct TableConnection {
  metastore::DataSource ds;
  std::shared_ptr<sql::Db> pool;
  query::Dialect dialect;
};

// The connection steps of every route that reaches the user database: 500
// `inconsistent_state` for a missing data source, 502 `connection_failed`, and
// `dialect_status` `unsupported_db_type`.
// `enc_key` is the 32-byte instance key.
Result<TableConnection> ConnectTable(const http::Request& req, metastore::DataSourceRepo& ds_repo,
                                     datasource::Manager& manager, std::string_view enc_key,
                                     const metastore::MetaTable& table, int dialect_status);

// The structure turn of the connection's data source (503 `structure_busy`).
Result<datasource::StructureTurn> BeginTableTurn(const http::Request& req,
                                                 datasource::StructureChanges& structure,
                                                 const TableConnection& conn);

}  // namespace oxvane::handlers
