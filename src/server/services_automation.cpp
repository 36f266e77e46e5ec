// Automation and extensions: webhooks, the view and endpoint modules, the
// table access of scripts and modules, and the scripts.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/base/log.h"
#include "server/service_steps.h"

namespace oxvane::server {

// Needs the webhook rule and settings from BuildAccess. It also creates the event fan-out, so it
// must run before BuildScripts adds to it and before the record and attachment handlers take its
// pointer, which would otherwise be null.
void BuildWebhooks(Automation& au, Handlers& h, MetaStores& st, const Access& a,
                   const config::ServerConfig& cfg) {
  // The delivery client and the handler below are both given the same rule, so deliveries and the
  // handler follow one live setting for private targets.
  au.webhook_dispatcher = std::make_unique<webhook::Dispatcher>(
      st.webhooks, cfg.enc_key, webhook::NewDeliveryClient(*a.webhook_rule));
  h.webhooks = std::make_unique<handlers::WebhookHandler>(handlers::WebhookHandler::Deps{
      .ds_repo = st.data_source_repo,
      .meta_repo = st.meta,
      .webhooks = st.webhooks,
      .rule = *a.webhook_rule,
      .enc_key = cfg.enc_key,
      .enc_key_is_fallback = cfg.enc_key_is_fallback,
      .security = a.settings.get(),
  });
  // Webhook deliveries first, then script hooks (which join the list with the
  // script registry).
  au.record_events = std::make_unique<records::EventFanOut>(
      std::vector<records::RecordEvents*>{au.webhook_dispatcher.get()});
}

// BuildDataHandlers passes the loaded registry to the view handler and the schema importer as a
// raw pointer, so loading has to come first. If it fails, the function returns before the handler
// is made.
Status LoadViewModules(Automation& au, Handlers& h, const Context& ctx,
                       const config::ServerConfig& cfg) {
  OX_ASSIGN_OR_RETURN_WRAP(au.view_modules, viewmodule::Load(ctx, cfg.view_modules_dir),
                           "load view modules");
  log::Printf("viewmodule: {} view module(s) loaded from {}", au.view_modules->Size(),
              cfg.view_modules_dir);
  h.view_modules = std::make_unique<handlers::ViewModuleHandler>(
      handlers::ViewModuleHandler::Deps{*au.view_modules});
  return Status();
}

// Dereferences c.records, so the record store must be built first. Endpoint modules and scripts
// both go through the object made here, and so meet the same table and group permissions.
void BuildTableAccess(Automation& au, MetaStores& st, const Computed& c) {
  au.table_access = std::make_unique<scripting::TableAccess>(scripting::TableAccess::Deps{
      .store = *c.records,
      .table_perms = st.table_permissions,
      .group_perms = st.group_table_permissions,
  });
}

// Endpoint modules reach tables through the scripts' table access, documents
// and the credential checks through the document host.
Status LoadEndpointModules(Automation& au, Handlers& h, const Documents& doc, const Context& ctx,
                           const config::ServerConfig& cfg) {
  // Both adapters are members of Automation, not locals, because HostServices carries only raw
  // pointers to them. The first wraps *au.table_access, which means BuildTableAccess has to have
  // run.
  au.module_tables = std::make_unique<endpointmodule::TableAccessReader>(*au.table_access);
  au.module_documents = std::make_unique<server::DocumentCapabilities>(*doc.host);
  // One DocumentCapabilities object fills three roles: documents, tokens and sessions. The
  // adapters must exist before Load is called, since their pointers are handed over in that call.
  OX_ASSIGN_OR_RETURN_WRAP(
      au.endpoint_modules,
      endpointmodule::Load(ctx, cfg.endpoint_modules_dir,
                           endpointmodule::HostServices{.tables = au.module_tables.get(),
                                                        .documents = au.module_documents.get(),
                                                        .tokens = au.module_documents.get(),
                                                        .sessions = au.module_documents.get()}),
      "load endpoint modules");
  log::Printf("endpointmodule: {} endpoint module(s) loaded from {}", au.endpoint_modules->Size(),
              cfg.endpoint_modules_dir);
  h.endpoint_modules = std::make_unique<handlers::EndpointModuleHandler>(
      handlers::EndpointModuleHandler::Deps{*au.endpoint_modules});
  return Status();
}

// The script registry (3 s per run) with its hooks subscribed to record events,
// the scripts directory and the handlers.
Status BuildScripts(Automation& au, Handlers& h, MetaStores& st, const Access& a,
                    const config::ServerConfig& cfg) {
  // The registry refers to the table access, so BuildTableAccess comes first. It is built ahead of
  // both handlers below, which take references to it.
  au.script_registry = std::make_unique<scripting::Registry>(scripting::Registry::Deps{
      .scripts = st.scripts,
      .hooks = st.hook_bindings,
      .table = *au.table_access,
      .timeout = std::chrono::seconds(3),
  });
  // This changes the existing fan-out in place. Handlers that already hold its pointer therefore
  // reach script hooks too, without being rebuilt.
  au.record_events->Add(au.script_registry.get());
  std::error_code ec;
  // The error_code overload reports failure through ec and does not throw. A directory that
  // already exists is no error, so a second start passes here as well.
  std::filesystem::create_directories(cfg.scripts_dir, ec);
  // The registry has already joined the event list at this point, but neither script handler
  // exists yet; an error here has to end the start.
  if (ec) return Errorf("create scripts directory: {}", ec.message());
  ::chmod(cfg.scripts_dir.c_str(), 0755);
  h.scripts = std::make_unique<handlers::ScriptHandler>(handlers::ScriptHandler::Deps{
      .scripts = st.scripts,
      .endpoints = st.custom_endpoints,
      .hooks = st.hook_bindings,
      .registry = *au.script_registry,
      .scripts_dir = cfg.scripts_dir,
  });
  // Takes the guards by reference, so BuildAccessHandlers must have run before this function.
  h.custom_endpoints =
      std::make_unique<handlers::CustomEndpointHandler>(handlers::CustomEndpointHandler::Deps{
          .endpoints = st.custom_endpoints,
          .registry = *au.script_registry,
          .auth = *a.guards,
      });
  return Status();
}

}  // namespace oxvane::server
