#pragma once

// The SQL editor of a data source: one statement of free SQL, run with a
// statement time limit; writes are audited and followed by a catalogue refresh.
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
#include "security/settings.h"

namespace oxvane::handlers {

class SqlEditorHandler {
 public:
  struct Deps {
    const datasource::Sources& sources;
    metastore::AuditLogRepo& audit_repo;
    // The turns of structure changes and synchronisations.
    datasource::StructureChanges& structure;
    // The live security settings (request-body cap); null: the defaults.
    const security::Store* security = nullptr;
    // Limit of one statement; the driver cancels the statement on the server
    // when it passes.
    std::chrono::milliseconds statement_timeout{30000};
  };

  explicit SqlEditorHandler(Deps deps);
  SqlEditorHandler(const SqlEditorHandler&) = delete;
  SqlEditorHandler& operator=(const SqlEditorHandler&) = delete;

  // POST /datasources/{id}/sql: runs one statement. Reads answer at most 1000
  // rows; anything else is executed, audited and followed by a catalogue
  // refresh (failures of those two only add warnings).
  Status ExecuteSQL(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
