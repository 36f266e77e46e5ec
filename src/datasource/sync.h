#pragma once

// Catalogue synchronisation: reading a data source's catalogue through its
// introspector into fresh metadata records and merging them into the metadata
// store, where existing tables and columns keep their IDs and settings. Nothing
// here writes to the user database or starts a thread; the synchronisation of a
// data source runs under its structure lock (structure_lock.h), which the
// caller holds.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datasource/structure_lock.h"
#include "introspect/introspect.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/datasource_repo.h"
#include "metastore/meta_repo.h"
#include "schema/ui_type.h"

namespace oxvane::datasource {

struct SyncResult {
  std::vector<metastore::MetaTable> tables;
  std::vector<metastore::MetaColumn> columns;  // table by table, catalogue order
  std::vector<metastore::MetaIndex> indexes;   // table by table
};

// Reads every table of every schema with fresh UUIDs for all records, UI types
// inferred from the native types and foreign keys resolved among the tables of
// this reading; a foreign key of several columns marks none of them (no
// column alone refers to one row). Writes nothing. Errors: "list schemas: ...", "list tables in
// <schema>: ...", "list columns for <schema>.<table>: ..." (and likewise
// "list primary key for", "list foreign keys for", "list indexes for").
Result<SyncResult> RunSync(const Context& ctx, std::string_view data_source_id,
                           introspect::Introspector& introspector);

// The step of ResyncDataSource that failed.
enum class SyncStep { kIntrospect, kMerge, kMarkSynced };

// Re-reads the catalogue of `ds` through `pool`, merges it into the stored
// metadata (MetaRepo::ReplaceSyncResult) and marks the data source synced
// ("ready", last introspected now). `held` is the data source's structure
// lock. The merge drops only what the reading could have seen (a catalogue
// baseline is taken before it begins). On success the records carry their
// stored IDs, so a caller finds a table by schema and name and its columns by
// table ID. A failure is returned unwrapped, with its step in `*failed_step`
// when given; once the merge has run, the stored catalogue is already replaced.
Result<SyncResult> ResyncDataSource(const Context& ctx, metastore::MetaRepo& meta,
                                    metastore::DataSourceRepo& data_sources,
                                    const StructureLock& held, std::shared_ptr<sql::Db> pool,
                                    const metastore::DataSource& ds,
                                    SyncStep* failed_step = nullptr);

// Restores the UI types the caller asked for on the columns of a table it has
// just created (native types do not always read back as the UI type they were
// made for). Only columns of the first table named `schema`.`table` in `sync`
// whose name has an entry different from its inferred type are written; a
// table not in the lists changes nothing. Error: "fix up ui_type for column
// <name quoted>: ...".
Status FixUpJustCreatedColumnUITypes(const Context& ctx, metastore::MetaRepo& meta,
                                     const SyncResult& sync, std::string_view schema,
                                     std::string_view table,
                                     const std::map<std::string, schema::ColumnUIType>& ui_types);

}  // namespace oxvane::datasource
