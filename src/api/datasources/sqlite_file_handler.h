#pragma once

// The SQLite files the system makes and hands out: creating an empty database
// file in the SQLite data directory (registered and synchronised), and
// downloading a consistent snapshot of an SQLite data source.
//
// The handler holds references only (they must outlive it); it keeps no state
// of its own and serves every request thread. The router puts RequireAuth and
// RequireAdmin in front.

#include <chrono>
#include <cstddef>

#include <string>
#include "api/datasources/upload.h"
#include "datasource/sources.h"
#include "datasource/structure_changes.h"
#include "lib/base/status.h"
#include "lib/http/http.h"
#include "metastore/audit_log_repo.h"
#include "metastore/datasource_repo.h"

#include "datasource/manager.h"
#include "security/settings.h"

namespace oxvane::handlers {

class SQLiteFileHandler {
 public:
  struct Deps {
    metastore::DataSourceRepo& ds_repo;
    const datasource::Sources& sources;
    // The pools, whose file check the download repeats.
    datasource::Manager& manager;
    // The turns of structure changes and synchronisations.
    datasource::StructureChanges& structure;
    std::string enc_key;          // the 32-byte instance key
    std::string sqlite_data_dir;  // SQLITE_DATA_DIR
    // The live security settings (request-body cap); null: the defaults.
    const security::Store* security = nullptr;
  };

  explicit SQLiteFileHandler(Deps deps);
  SQLiteFileHandler(const SQLiteFileHandler&) = delete;
  SQLiteFileHandler& operator=(const SQLiteFileHandler&) = delete;

  // POST /datasources/sqlite: creates an empty database file in the SQLite data
  // directory, registers and synchronises it.
  Status CreateSQLite(http::Request& req, http::ResponseWriter& w);
  // GET /datasources/{id}/download: a consistent snapshot of an SQLite data
  // source's file, made with SQLite's backup API, as an attachment.
  Status DownloadSQLite(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
