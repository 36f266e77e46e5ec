#pragma once

// Registering an SQLite file that already exists (the built-in handbook's)
// as a data source, and synchronising it into the catalogue.

#include <string>
#include <string_view>
#include <vector>

#include "datasource/sources.h"
#include "datasource/structure_changes.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "metastore/datasource_repo.h"
#include "metastore/meta_repo.h"

namespace oxvane::datasource {

// What a registration stored: the record after its first synchronisation and
// the catalogue records with their stored IDs.
struct ProvisionedDataSource {
  metastore::DataSource data_source;
  std::vector<metastore::MetaTable> tables;
  std::vector<metastore::MetaColumn> columns;
};

// Holds references only (they must outlive it); safe from any thread.
class SQLiteRegistrar {
 public:
  struct Deps {
    metastore::DataSourceRepo& data_sources;
    const Sources& sources;
    // The turns of synchronisations.
    StructureChanges& structure;
    std::string enc_key;  // the 32-byte instance key
  };

  explicit SQLiteRegistrar(Deps deps);

  // Registers the existing SQLite file `path` (as passed, not resolved) under
  // `name` and synchronises it. Every call registers a new data source; a record
  // stored before a failing step stays. Errors: "stat <path>: ...", "encrypt
  // placeholder password: ...", "create data source: ...", "open pool: ...",
  // "sync: ...", "reload after sync: ...".
  Result<ProvisionedDataSource> ProvisionFromExistingFile(const Context& ctx, std::string_view name,
                                                          std::string_view path);
  // The steps of ProvisionFromExistingFile after the record is stored, for a
  // data source registered before: opens its pool, synchronises it and
  // reloads it. Errors: "open pool: ...", "sync: ...", "reload after sync: ...".
  Result<ProvisionedDataSource> ResyncRegistered(const Context& ctx,
                                                 const metastore::DataSource& ds);

 private:
  Deps d_;
};

}  // namespace oxvane::datasource
