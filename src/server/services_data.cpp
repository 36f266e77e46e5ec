// Data: the pools of the user databases, structure changes, and the handlers
// of data sources, tables, records and views.

#include <set>
#include <string>
#include <vector>

#include "server/service_steps.h"

namespace oxvane::server {

void BuildDataSources(Services& s, const config::ServerConfig& cfg) {
  s.pools = std::make_unique<datasource::Manager>(
      std::chrono::seconds(10), datasource::InstanceFiles(cfg.meta_db_path, cfg.env_file_path));
  s.structure = std::make_unique<datasource::StructureChanges>(datasource::StructureChanges::Deps{
      .manager = *s.pools,
      .meta = s.meta,
      .data_sources = s.data_source_repo,
      .journal = s.structure_journal,
      .enc_key = cfg.enc_key,
  });
  s.sources = std::make_unique<datasource::Sources>(datasource::Sources::Deps{
      .data_sources = s.data_source_repo, .manager = *s.pools, .enc_key = cfg.enc_key});
  s.sqlite_registrar =
      std::make_unique<datasource::SQLiteRegistrar>(datasource::SQLiteRegistrar::Deps{
          .data_sources = s.data_source_repo,
          .sources = *s.sources,
          .structure = *s.structure,
          .enc_key = cfg.enc_key,
      });
  // Structure changes a dead process left unfinished are finished or undone
  // before the first request; a data source out of reach waits for its next
  // sync.
  s.structure->RecoverAll(std::chrono::seconds(30));
}

void BuildDataHandlers(Services& s, const config::ServerConfig& cfg) {
  const security::Store* store = s.settings.get();
  s.data_source_handler =
      std::make_unique<handlers::DataSourceHandler>(handlers::DataSourceHandler::Deps{
          .ds_repo = s.data_source_repo,
          .meta_repo = s.meta,
          .audit_repo = s.audit_log,
          .link_defs = s.link_defs,
          .table_permissions = s.table_permissions,
          .group_table_permissions = s.group_table_permissions,
          .sources = *s.sources,
          .manager = *s.pools,
          .structure = *s.structure,
          .enc_key = cfg.enc_key,
          .enc_key_is_fallback = cfg.enc_key_is_fallback,
          .meta_db_path = cfg.meta_db_path,
          .env_file_path = cfg.env_file_path,
          .security = store,
          .modules = s.field_types.get(),
      });
  const size_t max_upload_bytes = static_cast<size_t>(cfg.max_upload_mb) << 20;
  s.sql_editor_handler =
      std::make_unique<handlers::SqlEditorHandler>(handlers::SqlEditorHandler::Deps{
          .sources = *s.sources,
          .audit_repo = s.audit_log,
          .structure = *s.structure,
          .security = store,
      });
  s.sql_import_handler =
      std::make_unique<handlers::SqlImportHandler>(handlers::SqlImportHandler::Deps{
          .sources = *s.sources,
          .audit_repo = s.audit_log,
          .structure = *s.structure,
          .max_upload_bytes = max_upload_bytes,
      });
  s.csv_import_handler =
      std::make_unique<handlers::CsvImportHandler>(handlers::CsvImportHandler::Deps{
          .meta_repo = s.meta,
          .sources = *s.sources,
          .audit_repo = s.audit_log,
          .structure = *s.structure,
          .modules = s.field_types.get(),
          .max_upload_bytes = max_upload_bytes,
      });
  s.sqlite_file_handler =
      std::make_unique<handlers::SQLiteFileHandler>(handlers::SQLiteFileHandler::Deps{
          .ds_repo = s.data_source_repo,
          .sources = *s.sources,
          .manager = *s.pools,
          .structure = *s.structure,
          .enc_key = cfg.enc_key,
          .sqlite_data_dir = cfg.sqlite_data_dir,
          .security = store,
      });
  s.record_handler = std::make_unique<handlers::RecordHandler>(handlers::RecordHandler::Deps{
      .meta_repo = s.meta,
      .views = s.views,
      .sources = *s.sources,
      .computed = s.evaluator.get(),
      .models = s.table_models.get(),
  });
  s.record_export_handler =
      std::make_unique<handlers::RecordExportHandler>(handlers::RecordExportHandler::Deps{
          .meta_repo = s.meta,
          .views = s.views,
          .sources = *s.sources,
          .computed = s.evaluator.get(),
          .models = s.table_models.get(),
      });
  s.record_write_handler =
      std::make_unique<handlers::RecordWriteHandler>(handlers::RecordWriteHandler::Deps{
          .meta_repo = s.meta,
          .sources = *s.sources,
          .auto_numbers = s.auto_numbers,
          .events = s.record_events.get(),
          .modules = s.field_types.get(),
          .security = store,
      });
  s.record_link_handler =
      std::make_unique<handlers::RecordLinkHandler>(handlers::RecordLinkHandler::Deps{
          .meta_repo = s.meta,
          .sources = *s.sources,
          .link_defs = s.link_defs,
          .table_permissions = s.table_permissions,
          .group_table_permissions = s.group_table_permissions,
          .security = store,
      });
  s.table_handler = std::make_unique<handlers::TableHandler>(handlers::TableHandler::Deps{
      .meta_repo = s.meta,
      .sources = *s.sources,
      .formulas = s.formula_defs,
      .links = s.link_defs,
      .attachments = s.attachment_defs,
      .child_records = s.child_records_defs,
      .lookups = s.lookup_defs,
      .rollups = s.rollup_defs,
      .security = store,
  });
  s.column_handler = std::make_unique<handlers::ColumnHandler>(handlers::ColumnHandler::Deps{
      .meta_repo = s.meta,
      .sources = *s.sources,
      .audit_repo = s.audit_log,
      .formulas = s.formula_defs,
      .links = s.link_defs,
      .child_records = s.child_records_defs,
      .lookups = s.lookup_defs,
      .rollups = s.rollup_defs,
      .views = s.views,
      .column_writes = s.column_writes,
      .structure = *s.structure,
      .modules = s.field_types.get(),
      .security = store,
  });
  s.computed_column_handler =
      std::make_unique<handlers::ComputedColumnHandler>(handlers::ComputedColumnHandler::Deps{
          .meta_repo = s.meta,
          .formulas = s.formula_defs,
          .child_records = s.child_records_defs,
          .column_writes = s.column_writes,
          .structure = *s.structure,
          .modules = s.field_types.get(),
          .compiled_formulas = &s.compiled_formulas,
          .security = store,
      });
  s.links_column_handler =
      std::make_unique<handlers::LinksColumnHandler>(handlers::LinksColumnHandler::Deps{
          .meta_repo = s.meta,
          .sources = *s.sources,
          .audit_repo = s.audit_log,
          .links = s.link_defs,
          .column_writes = s.column_writes,
          .structure = *s.structure,
          .modules = s.field_types.get(),
          .security = store,
      });
  s.table_import_handler =
      std::make_unique<handlers::TableImportHandler>(handlers::TableImportHandler::Deps{
          .meta_repo = s.meta,
          .sources = *s.sources,
          .audit_repo = s.audit_log,
          .max_upload_bytes = static_cast<size_t>(cfg.max_upload_mb) << 20,
      });
  s.view_handler = std::make_unique<handlers::ViewHandler>(handlers::ViewHandler::Deps{
      .meta_repo = s.meta,
      .views = s.views,
      .links = &s.link_defs,
      .view_modules = s.view_modules.get(),
      .templates = [host = s.document_host.get()](
                       const Context&, std::string_view table_id) -> Result<std::set<std::string>> {
        OX_ASSIGN_OR_RETURN(std::vector<documents::Template> list,
                            host->ListTemplatesForTable(table_id));
        std::set<std::string> ids;
        for (const auto& t : list) ids.insert(t.id);
        return ids;
      },
      .security = store,
  });
  s.schema_exporter = std::make_unique<schemadoc::Exporter>(s.meta_db);
  s.schema_importer = std::make_unique<schemadoc::Importer>(
      schemadoc::Importer::Deps{.meta_db = s.meta_db,
                                .field_types = s.field_types.get(),
                                .compiled_formulas = &s.compiled_formulas,
                                .view_modules = s.view_modules.get()});
  s.schema_transfer_handler =
      std::make_unique<handlers::SchemaTransferHandler>(handlers::SchemaTransferHandler::Deps{
          .sources = *s.sources,
          .exporter = *s.schema_exporter,
          .importer = *s.schema_importer,
          .structure = s.structure.get(),
      });
  s.sql_snippet_handler = std::make_unique<handlers::SqlSnippetHandler>(
      handlers::SqlSnippetHandler::Deps{.snippets = s.sql_snippets, .sources = *s.sources});
}

}  // namespace oxvane::server
