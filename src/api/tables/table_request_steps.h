#pragma once

// The request steps the table, column, computed-column and links-column
// routes share: the path's table and column, the body cap, the connection to
// the table's database and its structure turn.

#include <string_view>

#include "datasource/sources.h"
#include "datasource/structure_changes.h"
#include "lib/base/result.h"
#include "lib/http/http.h"
#include "metastore/meta_repo.h"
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

// The record of a table's data source: 500 `inconsistent_state` "table
// references a missing data source" whenever it cannot be read, gone or not.
Result<metastore::DataSource> LoadTableSource(const http::Request& req,
                                              const datasource::Sources& sources,
                                              const metastore::MetaTable& table);

// The connection steps of every route that reaches the user database: the
// errors of LoadTableSource, then those of SourceFailure (502
// `connection_failed`, 500 `unsupported_db_type`).
Result<datasource::OpenedSource> ConnectTable(const http::Request& req,
                                              const datasource::Sources& sources,
                                              const metastore::MetaTable& table);

// The structure turn of the connection's data source (503 `structure_busy`).
Result<datasource::StructureTurn> BeginTableTurn(const http::Request& req,
                                                 datasource::StructureChanges& structure,
                                                 const datasource::OpenedSource& conn);

}  // namespace oxvane::handlers
