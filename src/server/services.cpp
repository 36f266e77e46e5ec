/*
 * Builds the server's whole object graph in one pass and then lays it out for the router.
 * BuildServices allocates one Services, lends its parts by reference to the steps, and each step
 * fills its part from what earlier steps left there. The sequence of calls is therefore the
 * dependency order. RouterDepsOf reads the finished set, so it may run only after a successful
 * build.
 */
#include "server/services.h"

#include "lib/base/context.h"
#include "server/service_steps.h"

namespace oxvane::server {

Result<std::unique_ptr<Services>> BuildServices(std::shared_ptr<sql::Db> db,
                                                const config::ServerConfig& config,
                                                const BuildOptions& options) {
  // Start-up work runs to its end: nothing cancels it.
  const Context ctx = Context::Background();
  // On the heap before any reference is taken: returning s moves the pointer, not the object, so
  // references the steps keep into the parts stay valid. An early error return destroys s with
  // whatever was built so far.
  auto s = std::make_unique<Services>(std::move(db));
  MetaStores& st = s->stores;
  Access& a = s->access;
  DataAccess& d = s->data;
  Computed& c = s->computed;
  Documents& doc = s->documents;
  Automation& au = s->automation;
  Handlers& h = s->handlers;
  OX_RETURN_IF_ERROR(BuildAccess(a, st, ctx, config));
  BuildDataSources(d, st, config);
  OX_RETURN_IF_ERROR(BuildAttachmentStore(c, config));
  // Runs ahead of the other automation steps, needing only the stores and access; the data and
  // computed handlers later take au with the event fan-out in it.
  BuildWebhooks(au, h, st, a, config);
  OX_RETURN_IF_ERROR(LoadFieldTypeModules(c, ctx, config));
  OX_RETURN_IF_ERROR(LoadViewModules(au, h, ctx, config));
  // This step and the next both fill c, so their signatures hide that the record store needs the
  // evaluator and field types already there.
  BuildEvaluator(c, st, d);
  BuildRecordStore(c, st, d);
  BuildTableAccess(au, st, c);
  // The documents come after the evaluator, whose values they print; the
  // endpoint modules after both table access and documents, which they use.
  OX_RETURN_IF_ERROR(BuildDocuments(doc, h, st, a, c, config));
  OX_RETURN_IF_ERROR(LoadEndpointModules(au, h, doc, ctx, config));
  // Before BuildComputedHandlers, which relies on the record writes left in h; swapped, the two
  // calls would still compile.
  BuildDataHandlers(h, st, a, d, c, doc, au, config);
  BuildComputedHandlers(h, st, a, d, c, au);
  // The handbook is registered as a data source before the sign-in handlers
  // exist.
  BuildProvisioning(s->provisioning, st, a, d, au, ctx, config, options);
  // Fills the guards and limiter of a, which are empty optionals until here.
  BuildAccessHandlers(h, a, st, s->provisioning, config, options);
  OX_RETURN_IF_ERROR(BuildScripts(au, h, st, a, config));
  BuildRemote(h, a, st, config);
  return s;
}

api::RouterDeps RouterDepsOf(Services& s) {
  // The const reaches only the holders: *h.users is still a mutable handler, while *a.guards, held
  // in an optional, comes out const.
  const Handlers& h = s.handlers;
  const Access& a = s.access;
  // Starred entries must be set, as dereferencing an empty holder is undefined; those passed with
  // get() arrive as null when unset, and s keeps ownership. Designated initializers must follow
  // the member order of RouterDeps.
  return api::RouterDeps{
      .data_sources = *h.data_sources,
      .sql_editor = *h.sql_editor,
      .sql_import = *h.sql_import,
      .csv_import = *h.csv_import,
      .sqlite_files = *h.sqlite_files,
      .webhooks = *h.webhooks,
      .records = *h.records,
      .record_exports = *h.record_exports,
      .record_writes = *h.record_writes,
      .record_links = *h.record_links,
      .tables = *h.tables,
      .columns = *h.columns,
      .computed_columns = *h.computed_columns,
      .links_columns = *h.links_columns,
      .table_import = *h.table_import,
      .views = *h.views,
      .attachments = h.attachments.get(),
      .schema_transfer = h.schema_transfer.get(),
      .session = *h.session,
      .users = *h.users,
      .setup = *h.setup,
      .audit_log = *h.audit_log,
      .attachment_files = h.attachment_files.get(),
      .attachment_folders = h.attachment_folders.get(),
      .groups = *h.groups,
      .modules = h.modules.get(),
      .view_modules = h.view_modules.get(),
      .scripts = h.scripts.get(),
      .custom_endpoints = h.custom_endpoints.get(),
      .endpoint_modules = h.endpoint_modules.get(),
      .document_templates = h.document_templates.get(),
      .project_settings = *h.project_settings,
      .sql_snippets = *h.sql_snippets,
      .system = *h.system,
      .security_settings = *h.security_settings,
      .settings = a.settings.get(),
      .remote = h.remote.get(),
      .headless = a.headless.get(),
      .guards = *a.guards,
      .limiter = *a.limiter,
      .version = version::kVersion,
  };
}

}  // namespace oxvane::server
