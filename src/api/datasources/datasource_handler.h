#pragma once

// The data-source endpoints under /api/v1/datasources: listing, registering
// and deleting connection records, the table list of one data source, the
// catalogue synchronisation and the creation of an empty table. The SQL
// editor, the SQL and CSV imports and the SQLite files have handlers of their
// own beside this one.
//
// The handler holds references to the repositories and services it uses; they
// must outlive it. It is built once at start and shared by every request
// thread; it keeps no state of its own. The router puts the guards in front
// (RequireAuth, and RequireAdmin on everything but List and ListTables).
// Passwords are stored only as crypto::EncryptSecret texts under the instance key
// and never appear in an answer.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/datasources/datasource_answer.h"
#include "datasource/manager.h"
#include "datasource/sources.h"
#include "datasource/structure_changes.h"
#include "datasource/structure_lock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/json/record.h"
#include "lib/sql/sql.h"
#include "metastore/audit_log_repo.h"
#include "metastore/datasource_repo.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/table_permission_repo.h"
#include "modulehost/registry.h"
#include "schema/ddl.h"
#include "security/settings.h"
#include "wire/errors.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::handlers {

class DataSourceHandler {
 public:
  struct Deps {
    metastore::DataSourceRepo& ds_repo;
    metastore::MetaRepo& meta_repo;
    metastore::AuditLogRepo& audit_repo;
    metastore::LinkDefRepo& link_defs;
    metastore::TablePermissionRepo& table_permissions;
    metastore::GroupTablePermissionRepo& group_table_permissions;
    const datasource::Sources& sources;
    // The pools; a deleted data source's pool is closed.
    datasource::Manager& manager;
    // The turns of structure changes and synchronisations.
    datasource::StructureChanges& structure;
    std::string enc_key;  // the 32-byte instance key
    bool enc_key_is_fallback = false;
    // Files of the system itself that no SQLite data source may name: the
    // metadata database (its -wal, -shm and -journal files are covered too)
    // and the env file.
    std::string meta_db_path;
    std::string env_file_path;
    // The live security settings (request-body cap); null: the defaults.
    const security::Store* security = nullptr;
    // The field-type modules, which may name the native type of a new
    // column; null: the built-in types.
    const modulehost::Registry* modules = nullptr;
  };

  explicit DataSourceHandler(Deps deps);
  DataSourceHandler(const DataSourceHandler&) = delete;
  DataSourceHandler& operator=(const DataSourceHandler&) = delete;

  // GET /datasources: every data source, newest first; callers who are not
  // administrators get host, database, username and file_path blanked and
  // port 0.
  Status List(http::Request& req, http::ResponseWriter& w);
  // POST /datasources: stores a record in status "pending" without connecting.
  Status Create(http::Request& req, http::ResponseWriter& w);
  // DELETE /datasources/{id}: removes the catalogue first and the record
  // second, so a failure in between leaves a record that a second delete
  // removes; then closes the pool. The user database and any SQLite file stay.
  Status Delete(http::Request& req, http::ResponseWriter& w);
  // GET /datasources/{id}/tables: the tables the caller may see (junction
  // tables for administrators only).
  Status ListTables(http::Request& req, http::ResponseWriter& w);
  // POST /datasources/{id}/sync: reads the catalogue and merges it into the
  // metadata store.
  Status Sync(http::Request& req, http::ResponseWriter& w);
  // POST /datasources/{id}/tables: creates an empty table with an "id" UUID
  // primary key and the requested nullable columns, then synchronises.
  Status CreateTable(http::Request& req, http::ResponseWriter& w);

 private:
  // True when `file_path` names one of the system's own files.
  bool IsProtectedFile(std::string_view file_path) const;

  Deps d_;
};

}  // namespace oxvane::handlers
