#include "server/services.h"

#include "lib/base/context.h"
#include "server/service_steps.h"

namespace oxvane::server {

Result<std::unique_ptr<Services>> BuildServices(std::shared_ptr<sql::Db> db,
                                                const config::ServerConfig& config,
                                                const BuildOptions& options) {
  // Start-up work runs to its end: nothing cancels it.
  const Context ctx = Context::Background();
  auto s = std::make_unique<Services>(std::move(db));
  OX_RETURN_IF_ERROR(BuildAccess(*s, ctx, config));
  BuildDataSources(*s, config);
  OX_RETURN_IF_ERROR(BuildAttachmentStore(*s, config));
  BuildWebhooks(*s, config);
  OX_RETURN_IF_ERROR(LoadFieldTypeModules(*s, ctx, config));
  OX_RETURN_IF_ERROR(LoadViewModules(*s, ctx, config));
  BuildEvaluator(*s);
  BuildTableAccess(*s);
  // The documents come after the evaluator, whose values they print; the
  // endpoint modules after both table access and documents, which they use.
  OX_RETURN_IF_ERROR(BuildDocuments(*s, config));
  OX_RETURN_IF_ERROR(LoadEndpointModules(*s, ctx, config));
  BuildDataHandlers(*s, config);
  BuildComputedHandlers(*s);
  // The handbook is registered as a data source before the sign-in handlers
  // exist.
  BuildProvisioning(*s, ctx, config, options);
  BuildAccessHandlers(*s, config, options);
  OX_RETURN_IF_ERROR(BuildScripts(*s, config));
  BuildRemote(*s, config);
  return s;
}

api::RouterDeps RouterDepsOf(Services& s) {
  return api::RouterDeps{
      .data_sources = *s.data_source_handler,
      .sql_editor = *s.sql_editor_handler,
      .sql_import = *s.sql_import_handler,
      .csv_import = *s.csv_import_handler,
      .sqlite_files = *s.sqlite_file_handler,
      .webhooks = *s.webhook_handler,
      .records = *s.record_handler,
      .record_exports = *s.record_export_handler,
      .record_writes = *s.record_write_handler,
      .record_links = *s.record_link_handler,
      .tables = *s.table_handler,
      .columns = *s.column_handler,
      .computed_columns = *s.computed_column_handler,
      .links_columns = *s.links_column_handler,
      .table_import = *s.table_import_handler,
      .views = *s.view_handler,
      .attachments = s.attachment_handler.get(),
      .schema_transfer = s.schema_transfer_handler.get(),
      .session = *s.session_handler,
      .users = *s.user_admin_handler,
      .setup = *s.setup_handler,
      .audit_log = *s.audit_log_handler,
      .attachment_files = s.attachment_browser_handler.get(),
      .attachment_folders = s.attachment_folder_handler.get(),
      .groups = *s.group_handler,
      .modules = s.module_handler.get(),
      .view_modules = s.view_module_handler.get(),
      .scripts = s.script_handler.get(),
      .custom_endpoints = s.custom_endpoint_handler.get(),
      .endpoint_modules = s.endpoint_module_handler.get(),
      .document_templates = s.document_template_handler.get(),
      .project_settings = *s.project_settings_handler,
      .sql_snippets = *s.sql_snippet_handler,
      .system = *s.system_handler,
      .security_settings = *s.security_settings_handler,
      .settings = s.settings.get(),
      .remote = s.remote_handler.get(),
      .headless = s.headless.get(),
      .guards = *s.guards,
      .limiter = *s.limiter,
      .version = version::kVersion,
  };
}

}  // namespace oxvane::server
