#pragma once

// The import of an uploaded SQL script into a data source: its preview and
// its run in one transaction.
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

namespace oxvane::handlers {

class SqlImportHandler {
 public:
  struct Deps {
    const datasource::Sources& sources;
    metastore::AuditLogRepo& audit_repo;
    // The turns of structure changes and synchronisations.
    datasource::StructureChanges& structure;
    // Largest upload, in bytes.
    size_t max_upload_bytes = kDefaultMaxUploadBytes;
    // Limit of one statement; the driver cancels the statement on the server
    // when it passes.
    std::chrono::milliseconds statement_timeout{30000};
  };

  explicit SqlImportHandler(Deps deps);
  SqlImportHandler(const SqlImportHandler&) = delete;
  SqlImportHandler& operator=(const SqlImportHandler&) = delete;

  // POST /datasources/{id}/sql-import/preview: the statements of an uploaded
  // script with their kinds; the database is not contacted. The answer is
  // streamed, so a large script is never held whole.
  Status PreviewSQLImport(http::Request& req, http::ResponseWriter& w);
  // POST /datasources/{id}/sql-import: runs the statements of an uploaded
  // script in one transaction; the first failure rolls everything back
  // (MySQL and MariaDB commit DDL statements at once, which the answer says).
  Status CommitSQLImport(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
