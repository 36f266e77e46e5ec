#pragma once

// POST /api/v1/tables/{tableId}/csv-import: the CSV import into an existing
// table, behind the record-write gate.
//
// Built once at start and shared by every request thread; keeps no state of
// its own. Everything in Deps must outlive it. The router puts the
// administrator guard in front.

#include <cstddef>

#include "api/datasources/upload.h"
#include "lib/http/http.h"
#include "metastore/audit_log_repo.h"
#include "recordstore/record_store.h"

namespace oxvane::handlers {

class TableImportHandler {
 public:
  struct Deps {
    // Resolves the path's table for the write (the record-write gate).
    const recordstore::RecordStore& store;
    metastore::AuditLogRepo& audit_repo;
    // The cap of a CSV upload (413 `file_too_large` beyond it).
    size_t max_upload_bytes = kDefaultMaxUploadBytes;
  };

  explicit TableImportHandler(Deps deps);
  TableImportHandler(const TableImportHandler&) = delete;
  TableImportHandler& operator=(const TableImportHandler&) = delete;

  // POST /tables/{tableId}/csv-import: 200 {"rows_imported": N}.
  Status ImportCSVIntoTable(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
