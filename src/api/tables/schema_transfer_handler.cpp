/*
 * Serves the export and import of a data source's schema document by turning requests into calls
 * on the exporter and importer, and their failures into wire error codes. Both handlers first
 * resolve the data source from the path. An export then goes straight to the reply, while an
 * import must pass a size-limited read, JSON parsing and document checks before it takes the
 * structure lock and writes.
 */
#include "api/tables/schema_transfer_handler.h"

#include "api/datasources/source_failure.h"
#include "api/datasources/structure_turn.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "wire/errors.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {

Status SchemaTransferHandler::ExportSchema(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::DataSource ds, LoadPathDataSource(req, d_.sources));
  Result<schemadoc::Document> doc = d_.exporter.Export(req.ctx, ds.id);
  if (!doc.ok()) {
    const Status& st = doc.status();
    // The codes tell the client which read failed; a status that matches neither kind falls
    // through to the general list failure.
    if (st.Is(schemadoc::kErrTableReadFailed)) return wire::Fail(wire::kLookupFailed, st);
    if (st.Is(schemadoc::kErrColumnListFailed)) return wire::Fail(wire::kListColumnsFailed, st);
    return wire::Fail(wire::kListFailed, st);
  }
  w.Header().Set("Content-Disposition", "attachment; filename=" + Quote(ds.name + "-schema.json"));
  return wire::Reply(w, 200, *doc);
}

Status SchemaTransferHandler::ImportSchema(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::DataSource ds, LoadPathDataSource(req, d_.sources));
  Result<std::string> body = req.ReadBody(kMaxSchemaDocumentBytes);
  if (!body.ok()) {
    if (body.status().Is(http::kErrBodyTooLarge)) {
      return wire::Fail(wire::kFileTooLarge, "the schema import file is too large");
    }
    return wire::InvalidBody();
  }
  Result<json::Value> value = json::ParseFirst(*body);
  if (!value.ok()) return wire::InvalidBody();
  Result<schemadoc::Document> doc = schemadoc::ReadDocument(*value);
  if (!doc.ok()) return wire::InvalidBody();
  // The import adds columns by name: no structure change of the data source
  // may run meanwhile.
  datasource::StructureLock held;
  // Taken only once the document has been accepted, so reading a slow or malformed upload never
  // holds the lock. The lock object is declared outside this block and so lives until the function
  // returns.
  if (d_.structure != nullptr) {
    OX_ASSIGN_OR_RETURN(held, LockStructure(req.ctx, *d_.structure, ds.id));
  }
  Result<schemadoc::ImportResult> result = d_.importer.Import(req.ctx, ds.id, *doc);
  if (!result.ok()) {
    if (result.status().Is(schemadoc::kErrTableListFailed)) {
      return wire::Fail(wire::kListFailed, result.status());
    }
    return wire::Fail(wire::kSchemaImportFailed, result.status());
  }
  return wire::Reply(w, 200, *result);
}

}  // namespace oxvane::handlers
