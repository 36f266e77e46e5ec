#include "api/tables/table_request_steps.h"

#include <optional>
#include <string>

#include "api/datasources/structure_turn.h"
#include "auth/context.h"
#include "datasource/open_pool.h"
#include "metastore/audit_log_repo.h"
#include "wire/errors.h"

namespace oxvane::handlers {

Result<metastore::MetaTable> LoadPathTable(const http::Request& req,
                                           const metastore::MetaRepo& meta) {
  Result<std::optional<metastore::MetaTable>> t = meta.GetTable(req.ctx, req.Param("tableId"));
  if (!t.ok()) return wire::Fail(wire::kLookupFailed, t.status());
  if (!*t) return wire::Fail(wire::kNotFound, "table not found");
  return std::move(**t);
}

Result<metastore::MetaColumn> LoadPathColumn(const http::Request& req,
                                             const metastore::MetaRepo& meta,
                                             std::string_view not_found_message) {
  Result<std::optional<metastore::MetaColumn>> c = meta.GetColumn(req.ctx, req.Param("columnId"));
  if (!c.ok()) return wire::Fail(wire::kLookupFailed, c.status());
  if (!*c || (*c)->meta_table_id != req.Param("tableId")) {
    return wire::Fail(wire::kNotFound, std::string(not_found_message));
  }
  return std::move(**c);
}

size_t MaxBodyBytes(const security::Store* settings) {
  return security::CurrentSettings(settings)->MaxBodyBytes();
}

Result<TableConnection> ConnectTable(const http::Request& req, metastore::DataSourceRepo& ds_repo,
                                     datasource::Manager& manager, std::string_view enc_key,
                                     const metastore::MetaTable& table, int dialect_status) {
  Result<metastore::DataSource> ds = datasource::LoadDataSource(req.ctx, ds_repo, table.data_source_id);
  if (!ds.ok()) {
    return wire::Fail(wire::kInconsistentState, "table references a missing data source");
  }
  Result<std::shared_ptr<sql::Db>> pool = datasource::OpenPool(req.ctx, manager, enc_key, *ds);
  if (!pool.ok()) return wire::Fail(wire::kConnectionFailed, pool.status());
  Result<query::Dialect> dialect = query::DialectFor(ds->db_type);
  if (!dialect.ok()) return wire::Fail(wire::kUnsupportedDBType, dialect_status, dialect.status());
  return TableConnection{std::move(*ds), std::move(*pool), std::move(*dialect)};
}

Result<datasource::StructureTurn> BeginTableTurn(const http::Request& req,
                                                 datasource::StructureChanges& structure,
                                                 const TableConnection& conn) {
  return BeginStructureTurn(req.ctx, structure, conn.ds, conn.pool);
}

}  // namespace oxvane::handlers
