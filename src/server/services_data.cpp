// Data: the pools of the user databases, structure changes, and the handlers
// of data sources, tables, records and views.

#include <set>
#include <string>
#include <vector>

#include "server/service_steps.h"

namespace oxvane::server {

// The order inside matters: the structure changes and the sources refer to the pools, and the
// SQLite registrar refers to both of them. Recovery comes last, when all it works with is in
// place.
void BuildDataSources(DataAccess& d, MetaStores& st, const config::ServerConfig& cfg) {
  // The manager is also given the paths of the server's own metadata database and environment
  // file, so it knows which files belong to the instance itself.
  d.pools = std::make_unique<datasource::Manager>(
      std::chrono::seconds(10), datasource::InstanceFiles(cfg.meta_db_path, cfg.env_file_path));
  // Holds references to the pools and the metadata stores, including the journal that RecoverAll
  // below depends on to find unfinished changes.
  d.structure = std::make_unique<datasource::StructureChanges>(datasource::StructureChanges::Deps{
      .manager = *d.pools,
      .meta = st.meta,
      .data_sources = st.data_source_repo,
      .journal = st.structure_journal,
      .enc_key = cfg.enc_key,
  });
  d.sources = std::make_unique<datasource::Sources>(datasource::Sources::Deps{
      .data_sources = st.data_source_repo, .manager = *d.pools, .enc_key = cfg.enc_key});
  // Dereferences d.sources and d.structure, so it cannot move above either of them.
  d.sqlite_registrar =
      std::make_unique<datasource::SQLiteRegistrar>(datasource::SQLiteRegistrar::Deps{
          .data_sources = st.data_source_repo,
          .sources = *d.sources,
          .structure = *d.structure,
          .enc_key = cfg.enc_key,
      });
  // Structure changes a dead process left unfinished are finished or undone
  // before the first request; a data source out of reach waits for its next
  // sync.
  d.structure->RecoverAll(std::chrono::seconds(30));
}

// The last user of many earlier steps: it dereferences the record store, sources, pools and
// structure changes, and copies raw pointers to the field types, view modules, event fan-out and
// document host. Each must be built before this runs. Computed is passed as non-const because two
// of the objects made here get a writable pointer to its compiled formulas.
void BuildDataHandlers(Handlers& h, MetaStores& st, const Access& a, const DataAccess& d,
                       Computed& c, const Documents& doc, const Automation& au,
                       const config::ServerConfig& cfg) {
  const security::Store* store = a.settings.get();
  h.data_sources = std::make_unique<handlers::DataSourceHandler>(handlers::DataSourceHandler::Deps{
      .ds_repo = st.data_source_repo,
      .meta_repo = st.meta,
      .audit_repo = st.audit_log,
      .link_defs = st.link_defs,
      .table_permissions = st.table_permissions,
      .group_table_permissions = st.group_table_permissions,
      .sources = *d.sources,
      .manager = *d.pools,
      .structure = *d.structure,
      .enc_key = cfg.enc_key,
      .enc_key_is_fallback = cfg.enc_key_is_fallback,
      .meta_db_path = cfg.meta_db_path,
      .env_file_path = cfg.env_file_path,
      .security = store,
      .modules = c.field_types.get(),
  });
  // Shifting left by 20 turns megabytes into bytes: 50 becomes 52,428,800. The cast comes before
  // the shift so that the arithmetic is done in size_t; in a 32-bit signed int, 2048 MB would
  // already be 2^31 and no longer fit.
  const size_t max_upload_bytes = static_cast<size_t>(cfg.max_upload_mb) << 20;
  h.sql_editor = std::make_unique<handlers::SqlEditorHandler>(handlers::SqlEditorHandler::Deps{
      .sources = *d.sources,
      .audit_repo = st.audit_log,
      .structure = *d.structure,
      .security = store,
  });
  h.sql_import = std::make_unique<handlers::SqlImportHandler>(handlers::SqlImportHandler::Deps{
      .sources = *d.sources,
      .audit_repo = st.audit_log,
      .structure = *d.structure,
      .max_upload_bytes = max_upload_bytes,
  });
  h.csv_import = std::make_unique<handlers::CsvImportHandler>(handlers::CsvImportHandler::Deps{
      .meta_repo = st.meta,
      .sources = *d.sources,
      .audit_repo = st.audit_log,
      .structure = *d.structure,
      .modules = c.field_types.get(),
      .max_upload_bytes = max_upload_bytes,
  });
  // Needs the pools as well as the sources, and shares the structure changes with the other
  // handlers that alter a database, so they all go through one object.
  h.sqlite_files = std::make_unique<handlers::SQLiteFileHandler>(handlers::SQLiteFileHandler::Deps{
      .ds_repo = st.data_source_repo,
      .sources = *d.sources,
      .manager = *d.pools,
      .structure = *d.structure,
      .enc_key = cfg.enc_key,
      .sqlite_data_dir = cfg.sqlite_data_dir,
      .security = store,
  });
  // The gate is passed as a pointer to the one in Computed, so requests handled at the same time
  // compete for the same turns. A gate of its own for each request would limit nothing.
  h.records = std::make_unique<handlers::RecordHandler>(handlers::RecordHandler::Deps{
      .store = *c.records,
      .views = st.views,
      .bounds = {.in_memory_turns = c.in_memory_turns.get()},
  });
  h.record_exports =
      std::make_unique<handlers::RecordExportHandler>(handlers::RecordExportHandler::Deps{
          .store = *c.records,
          .views = st.views,
      });
  // BuildComputedHandlers later passes this object to the attachment handler by reference, so it
  // must be created here first and not be replaced afterwards.
  h.record_writes =
      std::make_unique<handlers::RecordWriteHandler>(handlers::RecordWriteHandler::Deps{
          .store = *c.records,
          .events = au.record_events.get(),
          .security = store,
      });
  h.record_links = std::make_unique<handlers::RecordLinkHandler>(handlers::RecordLinkHandler::Deps{
      .meta_repo = st.meta,
      .store = *c.records,
      .link_defs = st.link_defs,
      .table_permissions = st.table_permissions,
      .group_table_permissions = st.group_table_permissions,
      .security = store,
  });
  // Receives the definition stores for formulas, links, attachments, child records, lookups and
  // rollups, because a table's full set of columns is spread over them and the general metadata
  // store.
  h.tables = std::make_unique<handlers::TableHandler>(handlers::TableHandler::Deps{
      .meta_repo = st.meta,
      .sources = *d.sources,
      .formulas = st.formula_defs,
      .links = st.link_defs,
      .attachments = st.attachment_defs,
      .child_records = st.child_records_defs,
      .lookups = st.lookup_defs,
      .rollups = st.rollup_defs,
      .security = store,
  });
  // Shares st.column_writes with the computed-column and links-column handlers below. All three
  // change columns, so a handler given a separate object would no longer be coordinated with the
  // other two.
  h.columns = std::make_unique<handlers::ColumnHandler>(handlers::ColumnHandler::Deps{
      .meta_repo = st.meta,
      .sources = *d.sources,
      .audit_repo = st.audit_log,
      .formulas = st.formula_defs,
      .links = st.link_defs,
      .child_records = st.child_records_defs,
      .lookups = st.lookup_defs,
      .rollups = st.rollup_defs,
      .views = st.views,
      .column_writes = st.column_writes,
      .structure = *d.structure,
      .modules = c.field_types.get(),
      .security = store,
  });
  // Gets the same compiled formulas object as the evaluator. A formula changed through this
  // handler and one evaluated for a record thus refer to one set, and a second set here could
  // drift away from what the evaluator uses.
  h.computed_columns =
      std::make_unique<handlers::ComputedColumnHandler>(handlers::ComputedColumnHandler::Deps{
          .meta_repo = st.meta,
          .formulas = st.formula_defs,
          .child_records = st.child_records_defs,
          .column_writes = st.column_writes,
          .structure = *d.structure,
          .modules = c.field_types.get(),
          .compiled_formulas = &c.compiled_formulas,
          .security = store,
          .records = c.records.get(),
      });
  h.links_columns =
      std::make_unique<handlers::LinksColumnHandler>(handlers::LinksColumnHandler::Deps{
          .meta_repo = st.meta,
          .sources = *d.sources,
          .audit_repo = st.audit_log,
          .links = st.link_defs,
          .column_writes = st.column_writes,
          .structure = *d.structure,
          .modules = c.field_types.get(),
          .security = store,
      });
  // The limit is worked out from the same setting as max_upload_bytes above, so SQL, CSV and table
  // imports share one ceiling. Change both expressions together.
  h.table_import =
      std::make_unique<handlers::TableImportHandler>(handlers::TableImportHandler::Deps{
          .store = *c.records,
          .audit_repo = st.audit_log,
          .max_upload_bytes = static_cast<size_t>(cfg.max_upload_mb) << 20,
      });
  // Templates come in as a function that asks the document host on each call, so templates added
  // or removed after the start are seen. The lambda holds a raw pointer to the host, which must
  // outlive this handler.
  h.views = std::make_unique<handlers::ViewHandler>(handlers::ViewHandler::Deps{
      .meta_repo = st.meta,
      .views = st.views,
      .links = &st.link_defs,
      .view_modules = au.view_modules.get(),
      .templates = [host = doc.host.get()](
                       const Context&, std::string_view table_id) -> Result<std::set<std::string>> {
        // A failed listing is passed on as an error, not as an empty set, so the caller can tell
        // "this table has no templates" from "the templates could not be read".
        OX_ASSIGN_OR_RETURN(std::vector<documents::Template> list,
                            host->ListTemplatesForTable(table_id));
        // The ids are copied out, so the result stays valid once the list is gone. Being a set, it
        // holds each id once: templates with ids a, b and a give {a, b}.
        std::set<std::string> ids;
        for (const auto& t : list) ids.insert(t.id);
        return ids;
      },
      .security = store,
  });
  // The exporter and importer are kept in Handlers because the transfer handler below takes them
  // by reference; both have to exist before it and live as long as it does.
  h.schema_exporter = std::make_unique<schemadoc::Exporter>(st.meta_db);
  // Field types and view modules arrive as raw pointers, so both registries must be loaded by now.
  // The compiled formulas are again the evaluator's own set, so imported formulas do not end up in
  // a separate one.
  h.schema_importer = std::make_unique<schemadoc::Importer>(
      schemadoc::Importer::Deps{.meta_db = st.meta_db,
                                .field_types = c.field_types.get(),
                                .compiled_formulas = &c.compiled_formulas,
                                .view_modules = au.view_modules.get()});
  h.schema_transfer =
      std::make_unique<handlers::SchemaTransferHandler>(handlers::SchemaTransferHandler::Deps{
          .sources = *d.sources,
          .exporter = *h.schema_exporter,
          .importer = *h.schema_importer,
          .structure = d.structure.get(),
      });
  // Snippets are stored in the metadata, while the sources give the handler access to the data
  // sources they belong to.
  h.sql_snippets = std::make_unique<handlers::SqlSnippetHandler>(
      handlers::SqlSnippetHandler::Deps{.snippets = st.sql_snippets, .sources = *d.sources});
}

}  // namespace oxvane::server
