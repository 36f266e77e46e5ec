#pragma once

// The schema transfer endpoints of a data source: GET
// /datasources/{id}/export-schema (the schema document as a download) and
// POST /datasources/{id}/import-schema (a schema document read into the data
// source). The document and both directions live in `schemadoc`; this maps
// them to HTTP.
//
// Built once at start and shared by every request thread. Everything in Deps
// must outlive it. The router puts the administrator guard on both routes.

#include <cstddef>

#include "datasource/sources.h"
#include "datasource/structure_changes.h"
#include "lib/http/http.h"
#include "schemadoc/export.h"
#include "schemadoc/import.h"

namespace oxvane::handlers {

// The largest schema document an import reads.
inline constexpr size_t kMaxSchemaDocumentBytes = 20971520;

class SchemaTransferHandler {
 public:
  struct Deps {
    const datasource::Sources& sources;
    const schemadoc::Exporter& exporter;
    schemadoc::Importer& importer;
    // The structure locks an import runs under; null: none.
    datasource::StructureChanges* structure = nullptr;
  };
  explicit SchemaTransferHandler(Deps deps) : d_(deps) {}

  // GET /datasources/{id}/export-schema: 200 with the document and
  // Content-Disposition "attachment; filename=\"<name>-schema.json\"".
  Status ExportSchema(http::Request& req, http::ResponseWriter& w);
  // POST /datasources/{id}/import-schema: 200 with the import's counts and
  // warnings.
  Status ImportSchema(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
