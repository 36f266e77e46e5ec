/*
 * Registers an SQLite file that is already on disk and brings its structure into the catalogue.
 * ProvisionFromExistingFile checks the file, stores a record and passes it to ResyncRegistered,
 * which also serves records stored earlier.
 */
#include "datasource/sqlite_registrar.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "datasource/sqlite_file.h"

namespace oxvane::datasource {

SQLiteRegistrar::SQLiteRegistrar(Deps deps) : d_(std::move(deps)) {}

Result<ProvisionedDataSource> SQLiteRegistrar::ProvisionFromExistingFile(const Context& ctx,
                                                                         std::string_view name,
                                                                         std::string_view path) {
  const std::string file(path);
  struct stat st {};
  // Checked before anything is stored: SQLite by default creates a file that is missing, so a
  // wrong path could otherwise end as an empty database.
  if (::stat(file.c_str(), &st) != 0) return Errorf("stat {}: {}", file, std::strerror(errno));
  OX_ASSIGN_OR_RETURN_WRAP(metastore::DataSource ds, NewSQLiteRecord(d_.enc_key, name, file),
                           "encrypt placeholder password");
  OX_RETURN_IF_ERROR_WRAP(d_.data_sources.Create(ctx, ds), "create data source");
  return ResyncRegistered(ctx, ds);
}

Result<ProvisionedDataSource> SQLiteRegistrar::ResyncRegistered(const Context& ctx,
                                                                const metastore::DataSource& ds) {
  OX_ASSIGN_OR_RETURN_WRAP(std::shared_ptr<sql::Db> pool, d_.sources.Pool(ctx, ds), "open pool");
  // The turn lives until the function returns, so the reload below still runs within it.
  OX_ASSIGN_OR_RETURN_WRAP(StructureTurn turn, d_.structure.Begin(ctx, ds, pool), "sync");
  OX_ASSIGN_OR_RETURN_WRAP(SyncResult sync, d_.structure.Resync(ctx, turn), "sync");
  // `ds` is the record from before the synchronisation; the reload picks up what that wrote, such
  // as the status going from "pending" to "ready".
  OX_ASSIGN_OR_RETURN_WRAP(metastore::DataSource reloaded, d_.sources.Load(ctx, ds.id),
                           "reload after sync");
  return ProvisionedDataSource{std::move(reloaded), std::move(sync.tables),
                               std::move(sync.columns)};
}

}  // namespace oxvane::datasource
