// Computed fields and attachments: the attachment store, the field-type
// modules, the evaluator and the handlers of files and modules.

#include <cstdint>

#include "lib/base/log.h"
#include "records/in_memory.h"
#include "server/service_steps.h"

namespace oxvane::server {

// Only a failure to open the store is returned as an error. BuildComputedHandlers dereferences the
// store, so this step has to succeed before it.
Status BuildAttachmentStore(Computed& c, const config::ServerConfig& cfg) {
  OX_ASSIGN_OR_RETURN_WRAP(c.attachments, storage::LocalStore::New(cfg.attachment_storage_dir),
                           "open attachment storage");
  // Nothing is being saved yet: every temporary file is a dead upload's.
  Result<int64_t> swept = c.attachments->SweepTemporaryFiles();
  // A failed sweep is logged and the start goes on, since leftover temporary files do not keep the
  // store from being used. A sweep that finds nothing logs nothing.
  if (!swept.ok()) {
    log::Printf("storage: sweep temporary files: {}", swept.status());
  } else if (*swept > 0) {
    log::Printf("storage: removed {} temporary upload file(s) left by an earlier run", *swept);
  }
  return Status();
}

// Has to run before the evaluator, the record store and the handlers are built: they copy the raw
// pointer c.field_types.get(), and a copy taken earlier would stay null even after a later load.
Status LoadFieldTypeModules(Computed& c, const Context& ctx, const config::ServerConfig& cfg) {
  Result<std::unique_ptr<modulehost::LoadedRegistry>> registry =
      modulehost::Load(ctx, cfg.modules_dir);
  if (!registry.ok()) {
    // A UI type claimed twice at one priority has its own line.
    if (registry.status().Is(modulehost::kErrUITypeConflict)) return registry.status();
    // Other failures get a prefix naming the step. The type conflict above is returned unchanged,
    // so that the caller can still recognise it and print its own text.
    return registry.Wrap("load field-type modules");
  }
  c.field_types = std::move(registry).value();
  log::Printf("modulehost: {} module(s) loaded from {}", c.field_types->Size(), cfg.modules_dir);
  return Status();
}

// The evaluator keeps the address of c.compiled_formulas, a member of Computed itself. The
// Computed object must therefore stay where it is in memory once this has run.
void BuildEvaluator(Computed& c, MetaStores& st, const DataAccess& d) {
  c.evaluator = std::make_unique<compute::Evaluator>(compute::EvaluatorDeps{
      .meta = st.meta,
      .models = *d.table_models,
      .attachment_files = st.attachment_files,
      .modules = c.field_types.get(),
      .compiled_formulas = &c.compiled_formulas,
  });
}

// Takes the evaluator as a raw pointer, so BuildEvaluator comes first; in the other order the
// store would be given null for its computed fields.
void BuildRecordStore(Computed& c, MetaStores& st, const DataAccess& d) {
  c.records = std::make_unique<recordstore::RecordStore>(recordstore::RecordStore::Deps{
      .models = *d.table_models,
      .sources = *d.sources,
      .auto_numbers = st.auto_numbers,
      .modules = c.field_types.get(),
      .computed = c.evaluator.get(),
  });
  // One gate for the whole server, sized by the number of in-memory runs allowed at once. The
  // record handler is given a pointer to it, so it must be made before BuildDataHandlers.
  c.in_memory_turns = std::make_unique<WorkGate>(records::kInMemoryRunsAtOnce);
}

// Runs after BuildDataHandlers, because the attachment handler dereferences h.record_writes, which
// is made there. It also needs the attachment store and the event fan-out.
void BuildComputedHandlers(Handlers& h, MetaStores& st, const Access& a, const DataAccess& d,
                           const Computed& c, const Automation& au) {
  const security::Store* store = a.settings.get();
  // Attachment changes get the same write handler and the same event fan-out as ordinary record
  // writes, so webhooks and script hooks hang on one shared list.
  h.attachments = std::make_unique<handlers::AttachmentHandler>(handlers::AttachmentHandler::Deps{
      .meta_repo = st.meta,
      .attachment_defs = st.attachment_defs,
      .attachment_columns = st.attachment_columns,
      .files = st.attachment_files,
      .table_permissions = st.table_permissions,
      .group_table_permissions = st.group_table_permissions,
      .storage = *c.attachments,
      .records = *h.record_writes,
      .modules = c.field_types.get(),
      .events = au.record_events.get(),
      .security = store,
      .structure = d.structure.get(),
  });
  h.attachment_files =
      std::make_unique<handlers::AttachmentBrowserHandler>(handlers::AttachmentBrowserHandler::Deps{
          .files = st.attachment_files,
          .storage = *c.attachments,
          .table_permissions = st.table_permissions,
          .group_table_permissions = st.group_table_permissions,
          .modules = c.field_types.get(),
      });
  h.attachment_folders =
      std::make_unique<handlers::AttachmentFolderHandler>(handlers::AttachmentFolderHandler::Deps{
          .folders = st.attachment_folders, .files = st.attachment_files, .security = store});
  h.modules = std::make_unique<handlers::ModuleHandler>(
      handlers::ModuleHandler::Deps{.modules = c.field_types.get()});
}

}  // namespace oxvane::server
