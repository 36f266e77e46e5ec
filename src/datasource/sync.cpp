/*
 * Turns a user database's catalogue into fresh metadata records, merges them into the metadata
 * store and corrects UI types that native types could not express. ResyncDataSource drives the
 * path: it checks the lock, takes the baseline, has RunSync read the catalogue, hands the records
 * to the merge and marks the data source synced. RunSync lists the tables of all schemas before it
 * reads their details, because foreign keys are resolved against the table IDs given out first.
 * FixUpJustCreatedColumnUITypes works on the result of a finished resync, since it writes by the
 * column IDs it finds there.
 */
#include "datasource/sync.h"

#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "schema/column_types.h"

namespace oxvane::datasource {

namespace {

// Key of RunSync's ID map, such as "main.tasks". Listed tables and the targets of foreign keys
// must both be keyed through here, or no target is found.
std::string TableKey(std::string_view schema, std::string_view table) {
  std::string key;
  key.reserve(schema.size() + 1 + table.size());
  key.append(schema).append(".").append(table);
  return key;
}

// The four catalogue reads of one table, all done before anything is built.
struct TableCatalogue {
  std::vector<introspect::ColumnInfo> columns;
  std::vector<std::string> primary_key;
  std::vector<introspect::ForeignKeyInfo> foreign_keys;
  std::vector<introspect::IndexInfo> indexes;
};

// Reads columns, primary key, foreign keys and indexes in turn and stops at the first failure,
// whose text then starts like "list indexes for main.tasks".
Result<TableCatalogue> ReadTable(const Context& ctx, introspect::Introspector& in,
                                 const introspect::TableInfo& t) {
  auto wrap = [&](std::string_view what) {
    return fmt::format("list {} for {}.{}", what, t.schema, t.name);
  };
  TableCatalogue c;
  OX_ASSIGN_OR_RETURN_WRAP(c.columns, in.ListColumns(ctx, t.schema, t.name), wrap("columns"));
  OX_ASSIGN_OR_RETURN_WRAP(c.primary_key, in.ListPrimaryKey(ctx, t.schema, t.name),
                           wrap("primary key"));
  OX_ASSIGN_OR_RETURN_WRAP(c.foreign_keys, in.ListForeignKeys(ctx, t.schema, t.name),
                           wrap("foreign keys"));
  OX_ASSIGN_OR_RETURN_WRAP(c.indexes, in.ListIndexes(ctx, t.schema, t.name), wrap("indexes"));
  return c;
}

}  // namespace

Result<SyncResult> RunSync(const Context& ctx, std::string_view data_source_id,
                           introspect::Introspector& introspector) {
  // Taken once, before the first read, so every table of this reading carries the same time.
  const std::string synced_at = NowText();
  OX_ASSIGN_OR_RETURN_WRAP(std::vector<std::string> schemas, introspector.ListSchemas(ctx),
                           "list schemas");
  std::vector<introspect::TableInfo> listed;
  for (const std::string& schema : schemas) {
    OX_ASSIGN_OR_RETURN_WRAP(std::vector<introspect::TableInfo> tables,
                             introspector.ListTables(ctx, schema),
                             fmt::format("list tables in {}", schema));
    for (introspect::TableInfo& t : tables) listed.push_back(std::move(t));
  }

  SyncResult out;
  // The first pass gives each table its ID, the second resolves foreign keys. In one pass, a key
  // pointing to a table listed later would find no target.
  std::unordered_map<std::string, std::string> id_by_key;
  out.tables.reserve(listed.size());
  for (const introspect::TableInfo& t : listed) {
    metastore::MetaTable mt;
    mt.id = NewUUID();
    mt.data_source_id = std::string(data_source_id);
    mt.schema_name = t.schema;
    mt.table_name = t.name;
    mt.pk_origin = std::string(metastore::kPKOriginExisting);
    mt.last_synced_at = synced_at;
    mt.created_at = synced_at;
    id_by_key[TableKey(t.schema, t.name)] = mt.id;
    out.tables.push_back(std::move(mt));
  }

  // `out.tables` runs parallel to `listed`, so index i means the same table in both. Nothing is
  // added to `out.tables` in this loop, which keeps the reference `table_id` valid.
  for (size_t i = 0; i < listed.size(); ++i) {
    const introspect::TableInfo& t = listed[i];
    const std::string& table_id = out.tables[i].id;
    // One unreadable table fails the whole reading, so the caller never merges a catalogue with
    // tables missing.
    OX_ASSIGN_OR_RETURN(TableCatalogue cat, ReadTable(ctx, introspector, t));
    std::set<std::string, std::less<>> pk(cat.primary_key.begin(), cat.primary_key.end());
    // Several keys on one column: the last one listed wins. A key of several
    // columns is no foreign key of any one of them: each column alone would
    // point at (and label from) rows that match it in that column only.
    std::unordered_map<std::string, const introspect::ForeignKeyInfo*> fk_by_column;
    for (const introspect::ForeignKeyInfo& fk : cat.foreign_keys) {
      if (fk.key_size == 1) fk_by_column[fk.column_name] = &fk;
    }

    // Not const, because the column's texts are moved out below. The name and type are moved last:
    // the UI type, the primary key and the foreign key are looked up by them first.
    for (introspect::ColumnInfo& c : cat.columns) {
      metastore::MetaColumn mc;
      mc.id = NewUUID();
      mc.meta_table_id = table_id;
      mc.ui_type = schema::InferUIType(c.data_type);
      mc.ordinal_position = c.ordinal_position;
      mc.is_nullable = c.is_nullable;
      mc.default_value = std::move(c.default_value);
      mc.is_primary_key = pk.count(c.name) > 0;
      if (auto it = fk_by_column.find(c.name); it != fk_by_column.end()) {
        const introspect::ForeignKeyInfo& fk = *it->second;
        // Set even when the target table is not in this reading; then only the target column's
        // name is recorded and the target table ID stays unset.
        mc.is_foreign_key = true;
        mc.fk_target_column = fk.ref_column_name;
        if (auto target = id_by_key.find(TableKey(fk.ref_schema, fk.ref_table));
            target != id_by_key.end()) {
          mc.fk_target_table_id = target->second;
        }
      }
      mc.field_kind = metastore::FieldKind::kPhysical;
      mc.column_name = std::move(c.name);
      mc.db_data_type = std::move(c.data_type);
      out.columns.push_back(std::move(mc));
    }
    for (introspect::IndexInfo& ix : cat.indexes) {
      out.indexes.push_back(metastore::MetaIndex{NewUUID(), table_id, std::move(ix.name),
                                                 std::move(ix.columns), ix.is_unique});
    }
  }
  return out;
}

Result<SyncResult> ResyncDataSource(const Context& ctx, metastore::MetaRepo& meta,
                                    metastore::DataSourceRepo& data_sources,
                                    const StructureLock& held, std::shared_ptr<sql::Db> pool,
                                    const metastore::DataSource& ds, SyncStep* failed_step) {
  auto fail = [&](SyncStep step, Status st) -> Result<SyncResult> {
    if (failed_step != nullptr) *failed_step = step;
    return st;
  };
  // A lock of another data source is refused too, as it would not keep other requests from
  // changing this one's tables during the reading.
  if (!held.held() || held.data_source_id() != ds.id) {
    return fail(SyncStep::kIntrospect,
                Status::Error("sync: the structure lock of data source " + ds.id + " is not held"));
  }
  // The introspector takes over `pool`, which must not be used below this line.
  auto in = introspect::New(ds.db_type.text(), std::move(pool));
  if (!in.ok()) return fail(SyncStep::kIntrospect, in.status());
  // Whatever is stored from here on and missing from the reading was made
  // after the reading began, and the merge keeps it.
  Result<metastore::CatalogueBaseline> baseline = meta.ReadCatalogueBaseline(ctx, ds.id);
  // Reported as the merge step, because the baseline comes from the metadata store and not from
  // the user's database.
  if (!baseline.ok()) return fail(SyncStep::kMerge, baseline.status());
  Result<SyncResult> sync = RunSync(ctx, ds.id, **in);
  if (!sync.ok()) return fail(SyncStep::kIntrospect, sync.status());
  Status st =
      meta.ReplaceSyncResult(ctx, ds.id, sync->tables, sync->columns, sync->indexes, &*baseline);
  if (!st.ok()) return fail(SyncStep::kMerge, st);
  const std::string now = NowText();
  st = data_sources.MarkSynced(ctx, ds.id, now, now);
  if (!st.ok()) return fail(SyncStep::kMarkSynced, st);
  return sync;
}

Status FixUpJustCreatedColumnUITypes(const Context& ctx, metastore::MetaRepo& meta,
                                     const SyncResult& sync, std::string_view schema,
                                     std::string_view table,
                                     const std::map<std::string, schema::ColumnUIType>& ui_types) {
  const metastore::MetaTable* target = nullptr;
  for (const metastore::MetaTable& t : sync.tables) {
    if (t.schema_name == schema && t.table_name == table) {
      target = &t;
      break;
    }
  }
  // No such table in the reading counts as success, with nothing written.
  if (target == nullptr) return Status();
  for (const metastore::MetaColumn& c : sync.columns) {
    if (c.meta_table_id != target->id) continue;
    auto it = ui_types.find(c.column_name);
    // Skips columns without a wanted type and those already inferred as wanted, so only real
    // differences are written.
    if (it == ui_types.end() || it->second == c.ui_type) continue;
    // The first failing write ends the loop; columns corrected before it keep their new type.
    OX_RETURN_IF_ERROR_WRAP(meta.SetColumnUIType(ctx, c.id, it->second),
                            fmt::format("fix up ui_type for column {}", Quote(c.column_name)));
  }
  return Status();
}

}  // namespace oxvane::datasource
