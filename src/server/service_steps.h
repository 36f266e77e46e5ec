#pragma once

// The steps of BuildServices, one function per area, each building its part of
// the services over the parts built before it. A step that can fail returns
// the error prefixed with what it was; BuildServices stops at the first.

#include "config/server_config.h"
#include "lib/base/context.h"
#include "lib/base/status.h"
#include "server/services.h"

namespace oxvane::server {

// services_access.cpp: the headless state, the live security settings, the
// webhook address rule, the user count and the first administrator.
Status BuildAccess(Services& s, const Context& ctx, const config::ServerConfig& cfg);
// services_access.cpp: sign-in, users, groups and settings handlers, the guards
// and the login limiter.
void BuildAccessHandlers(Services& s, const config::ServerConfig& cfg, const BuildOptions& options);
// services_access.cpp: the remote instances' client, proxy and handler.
void BuildRemote(Services& s, const config::ServerConfig& cfg);

// services_data.cpp: the pools and the structure changes, with the recovery of
// changes a dead process left unfinished.
void BuildDataSources(Services& s, const config::ServerConfig& cfg);
// services_data.cpp: the data-source, record, table, view, schema-transfer and
// SQL-snippet handlers.
void BuildDataHandlers(Services& s, const config::ServerConfig& cfg);

// services_computed.cpp: the attachment store, swept of dead uploads.
Status BuildAttachmentStore(Services& s, const config::ServerConfig& cfg);
// services_computed.cpp: the field-type modules.
Status LoadFieldTypeModules(Services& s, const Context& ctx, const config::ServerConfig& cfg);
// services_computed.cpp: the evaluator of computed columns.
void BuildEvaluator(Services& s);
// services_computed.cpp: the attachment, file-library and field-type module
// handlers.
void BuildComputedHandlers(Services& s);

// services_automation.cpp: the webhook dispatcher and handler, and the fan-out
// of record events.
void BuildWebhooks(Services& s, const config::ServerConfig& cfg);
// services_automation.cpp: the view modules and their handler.
Status LoadViewModules(Services& s, const Context& ctx, const config::ServerConfig& cfg);
// services_automation.cpp: the table access of scripts and modules.
void BuildTableAccess(Services& s);
// services_automation.cpp: the endpoint modules and their handler.
Status LoadEndpointModules(Services& s, const Context& ctx, const config::ServerConfig& cfg);
// services_automation.cpp: the script registry, the scripts directory, the
// administration and custom-endpoint handlers.
Status BuildScripts(Services& s, const config::ServerConfig& cfg);

// services_documents.cpp: the template directory, store, row fetcher, renderer,
// host and handler of documents.
Status BuildDocuments(Services& s, const config::ServerConfig& cfg);

// services_provisioning.cpp: the installer and, unless turned off, the
// start-up handbook step.
void BuildProvisioning(Services& s, const Context& ctx, const config::ServerConfig& cfg,
                       const BuildOptions& options);

}  // namespace oxvane::server
