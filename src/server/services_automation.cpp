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

void BuildWebhooks(Services& s, const config::ServerConfig& cfg) {
  s.webhook_dispatcher = std::make_unique<webhook::Dispatcher>(
      s.webhooks, cfg.enc_key, webhook::NewDeliveryClient(*s.webhook_rule));
  s.webhook_handler = std::make_unique<handlers::WebhookHandler>(handlers::WebhookHandler::Deps{
      .ds_repo = s.data_source_repo,
      .meta_repo = s.meta,
      .webhooks = s.webhooks,
      .rule = *s.webhook_rule,
      .enc_key = cfg.enc_key,
      .enc_key_is_fallback = cfg.enc_key_is_fallback,
      .security = s.settings.get(),
  });
  // Webhook deliveries first, then script hooks (which join the list with the
  // script registry).
  s.record_events = std::make_unique<records::EventFanOut>(
      std::vector<records::RecordEvents*>{s.webhook_dispatcher.get()});
}

Status LoadViewModules(Services& s, const Context& ctx, const config::ServerConfig& cfg) {
  OX_ASSIGN_OR_RETURN_WRAP(s.view_modules, viewmodule::Load(ctx, cfg.view_modules_dir),
                           "load view modules");
  log::Printf("viewmodule: {} view module(s) loaded from {}", s.view_modules->Size(),
              cfg.view_modules_dir);
  s.view_module_handler = std::make_unique<handlers::ViewModuleHandler>(
      handlers::ViewModuleHandler::Deps{*s.view_modules});
  return Status();
}

void BuildTableAccess(Services& s) {
  s.table_access = std::make_unique<scripting::TableAccess>(scripting::TableAccess::Deps{
      .meta_repo = s.meta,
      .sources = *s.sources,
      .table_perms = s.table_permissions,
      .group_perms = s.group_table_permissions,
  });
}

// Endpoint modules reach tables through the scripts' table access, documents
// and the credential checks through the document host.
Status LoadEndpointModules(Services& s, const Context& ctx, const config::ServerConfig& cfg) {
  s.module_tables = std::make_unique<endpointmodule::TableAccessReader>(*s.table_access);
  s.module_documents = std::make_unique<server::DocumentCapabilities>(*s.document_host);
  OX_ASSIGN_OR_RETURN_WRAP(
      s.endpoint_modules,
      endpointmodule::Load(ctx, cfg.endpoint_modules_dir,
                           endpointmodule::HostServices{.tables = s.module_tables.get(),
                                                        .documents = s.module_documents.get(),
                                                        .tokens = s.module_documents.get(),
                                                        .sessions = s.module_documents.get()}),
      "load endpoint modules");
  log::Printf("endpointmodule: {} endpoint module(s) loaded from {}", s.endpoint_modules->Size(),
              cfg.endpoint_modules_dir);
  s.endpoint_module_handler = std::make_unique<handlers::EndpointModuleHandler>(
      handlers::EndpointModuleHandler::Deps{*s.endpoint_modules});
  return Status();
}

// The script registry (3 s per run) with its hooks subscribed to record events,
// the scripts directory and the handlers.
Status BuildScripts(Services& s, const config::ServerConfig& cfg) {
  s.script_registry = std::make_unique<scripting::Registry>(scripting::Registry::Deps{
      .scripts = s.scripts,
      .hooks = s.hook_bindings,
      .table = *s.table_access,
      .timeout = std::chrono::seconds(3),
  });
  s.record_events->Add(s.script_registry.get());
  std::error_code ec;
  std::filesystem::create_directories(cfg.scripts_dir, ec);
  if (ec) return Errorf("create scripts directory: {}", ec.message());
  ::chmod(cfg.scripts_dir.c_str(), 0755);
  s.script_handler = std::make_unique<handlers::ScriptHandler>(handlers::ScriptHandler::Deps{
      .scripts = s.scripts,
      .endpoints = s.custom_endpoints,
      .hooks = s.hook_bindings,
      .registry = *s.script_registry,
      .scripts_dir = cfg.scripts_dir,
  });
  s.custom_endpoint_handler =
      std::make_unique<handlers::CustomEndpointHandler>(handlers::CustomEndpointHandler::Deps{
          .endpoints = s.custom_endpoints,
          .registry = *s.script_registry,
          .auth = *s.guards,
      });
  return Status();
}

}  // namespace oxvane::server
