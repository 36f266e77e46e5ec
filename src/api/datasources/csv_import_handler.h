#pragma once

// The import of an uploaded CSV file as a new table of a data source: its
// preview and the table's creation, filled all or nothing.
//
// The handler holds references only (they must outlive it); it keeps no state
// of its own and serves every request thread. The router puts RequireAuth and
// RequireAdmin in front.

#include <chrono>
#include <cstddef>

#include "api/datasources/upload.h"
#include "datasource/sources.h"
#include "datasource/structure_changes.h"
#include "lib/base/status.h"
#include "lib/http/http.h"
#include "metastore/audit_log_repo.h"
#include "metastore/meta_repo.h"
#include "modulehost/registry.h"

namespace oxvane::handlers {

class CsvImportHandler {
 public:
  struct Deps {
    metastore::MetaRepo& meta_repo;
    const datasource::Sources& sources;
    metastore::AuditLogRepo& audit_repo;
    // The turns of structure changes and synchronisations.
    datasource::StructureChanges& structure;
    // The field-type modules, which may name the native type of a new
    // column; null: the built-in types.
    const modulehost::Registry* modules = nullptr;
    // Largest upload, in bytes.
    size_t max_upload_bytes = kDefaultMaxUploadBytes;
  };

  explicit CsvImportHandler(Deps deps);
  CsvImportHandler(const CsvImportHandler&) = delete;
  CsvImportHandler& operator=(const CsvImportHandler&) = delete;

  // POST /datasources/{id}/csv-import/preview: headers, guessed UI types and a
  // sample of up to 1000 records of an uploaded CSV file.
  Status PreviewCSVImport(http::Request& req, http::ResponseWriter& w);
  // POST /datasources/{id}/csv-import/tables: creates a table for the columns
  // described in the form field "meta" and fills it from the file, all or
  // nothing.
  Status CreateTableFromCSV(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
