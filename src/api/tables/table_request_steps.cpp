/*
 * Does the lookups and connection attempts that table routes have in common and turns each failure
 * into a wire error that a handler can return as it is. The steps build on each other: the table
 * from LoadPathTable carries the data_source_id that ConnectTable follows, and the source it opens
 * is what BeginTableTurn needs. Nothing is kept between calls.
 */
#include "api/tables/table_request_steps.h"

#include <optional>
#include <string>

#include "api/datasources/source_failure.h"
#include "api/datasources/structure_turn.h"
#include "wire/errors.h"

namespace oxvane::handlers {

Result<metastore::MetaTable> LoadPathTable(const http::Request& req,
                                           const metastore::MetaRepo& meta) {
  Result<std::optional<metastore::MetaTable>> t = meta.GetTable(req.ctx, req.Param("tableId"));
  if (!t.ok()) return wire::Fail(wire::kLookupFailed, t.status());
  // A successful lookup can still hold an empty optional, which means no such row and not a
  // failing store.
  if (!*t) return wire::Fail(wire::kNotFound, "table not found");
  return std::move(**t);
}

Result<metastore::MetaColumn> LoadPathColumn(const http::Request& req,
                                             const metastore::MetaRepo& meta,
                                             std::string_view not_found_message) {
  Result<std::optional<metastore::MetaColumn>> c = meta.GetColumn(req.ctx, req.Param("columnId"));
  if (!c.ok()) return wire::Fail(wire::kLookupFailed, c.status());
  // The column is fetched by its id alone, so its owner is compared with the path here; a column
  // of another table gets the same 404 as an unknown id.
  if (!*c || (*c)->meta_table_id != req.Param("tableId")) {
    return wire::Fail(wire::kNotFound, std::string(not_found_message));
  }
  return std::move(**c);
}

Result<metastore::DataSource> LoadTableSource(const http::Request& req,
                                              const datasource::Sources& sources,
                                              const metastore::MetaTable& table) {
  Result<metastore::DataSource> ds = sources.Load(req.ctx, table.data_source_id);
  if (!ds.ok()) {
    return wire::Fail(wire::kInconsistentState, "table references a missing data source");
  }
  return ds;
}

Result<datasource::OpenedSource> ConnectTable(const http::Request& req,
                                              const datasource::Sources& sources,
                                              const metastore::MetaTable& table) {
  OX_ASSIGN_OR_RETURN(metastore::DataSource ds, LoadTableSource(req, sources, table));
  // Open notes in it the step that went wrong, and SourceFailure picks the error from that; it is
  // read only on failure.
  datasource::OpenStep failed{};
  Result<datasource::OpenedSource> opened = sources.Open(req.ctx, std::move(ds), &failed);
  if (!opened.ok()) return SourceFailure(opened.status(), failed);
  return opened;
}

Result<datasource::StructureTurn> BeginTableTurn(const http::Request& req,
                                                 datasource::StructureChanges& structure,
                                                 const datasource::OpenedSource& conn) {
  return BeginStructureTurn(req.ctx, structure, *conn.ds, conn.pool);
}

}  // namespace oxvane::handlers
