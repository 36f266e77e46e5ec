// Computed fields and attachments: the attachment store, the field-type
// modules, the evaluator and the handlers of files and modules.

#include <cstdint>

#include "lib/base/log.h"
#include "server/service_steps.h"

namespace oxvane::server {

Status BuildAttachmentStore(Services& s, const config::ServerConfig& cfg) {
  OX_ASSIGN_OR_RETURN_WRAP(s.attachments, storage::LocalStore::New(cfg.attachment_storage_dir),
                           "open attachment storage");
  // Nothing is being saved yet: every temporary file is a dead upload's.
  Result<int64_t> swept = s.attachments->SweepTemporaryFiles();
  if (!swept.ok()) {
    log::Printf("storage: sweep temporary files: {}", swept.status());
  } else if (*swept > 0) {
    log::Printf("storage: removed {} temporary upload file(s) left by an earlier run", *swept);
  }
  return Status();
}

Status LoadFieldTypeModules(Services& s, const Context& ctx, const config::ServerConfig& cfg) {
  Result<std::unique_ptr<modulehost::LoadedRegistry>> registry =
      modulehost::Load(ctx, cfg.modules_dir);
  if (!registry.ok()) {
    // A UI type claimed twice at one priority has its own line.
    if (registry.status().Is(modulehost::kErrUITypeConflict)) return registry.status();
    return registry.Wrap("load field-type modules");
  }
  s.field_types = std::move(registry).value();
  log::Printf("modulehost: {} module(s) loaded from {}", s.field_types->Size(), cfg.modules_dir);
  return Status();
}

void BuildEvaluator(Services& s) {
  s.evaluator = std::make_unique<compute::Evaluator>(compute::EvaluatorDeps{
      .meta = s.meta,
      .formula_defs = s.formula_defs,
      .lookup_defs = s.lookup_defs,
      .rollup_defs = s.rollup_defs,
      .link_defs = s.link_defs,
      .child_records_defs = s.child_records_defs,
      .attachment_defs = s.attachment_defs,
      .attachment_files = s.attachment_files,
      .modules = s.field_types.get(),
      .compiled_formulas = &s.compiled_formulas,
  });
}

void BuildComputedHandlers(Services& s) {
  const security::Store* store = s.settings.get();
  s.attachment_handler =
      std::make_unique<handlers::AttachmentHandler>(handlers::AttachmentHandler::Deps{
          .meta_repo = s.meta,
          .attachment_defs = s.attachment_defs,
          .attachment_columns = s.attachment_columns,
          .files = s.attachment_files,
          .table_permissions = s.table_permissions,
          .group_table_permissions = s.group_table_permissions,
          .storage = *s.attachments,
          .records = *s.record_write_handler,
          .modules = s.field_types.get(),
          .events = s.record_events.get(),
          .security = store,
          .structure = s.structure.get(),
      });
  s.attachment_browser_handler =
      std::make_unique<handlers::AttachmentBrowserHandler>(handlers::AttachmentBrowserHandler::Deps{
          .files = s.attachment_files,
          .storage = *s.attachments,
          .table_permissions = s.table_permissions,
          .group_table_permissions = s.group_table_permissions,
          .modules = s.field_types.get(),
      });
  s.attachment_folder_handler =
      std::make_unique<handlers::AttachmentFolderHandler>(handlers::AttachmentFolderHandler::Deps{
          .folders = s.attachment_folders, .files = s.attachment_files, .security = store});
  s.module_handler = std::make_unique<handlers::ModuleHandler>(
      handlers::ModuleHandler::Deps{.modules = s.field_types.get()});
}

}  // namespace oxvane::server
