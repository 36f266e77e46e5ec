#pragma once

// The steps of BuildServices, one function per area, each building its part of
// the services (and its handlers) over the parts built before it, which it
// takes by name: the parts it fills first, then the parts it reads, in the
// order of Services. A step that can fail returns the error prefixed with what
// it was; BuildServices stops at the first.

#include "config/server_config.h"
#include "lib/base/context.h"
#include "lib/base/status.h"
#include "server/services.h"

namespace oxvane::server {

// services_access.cpp: the headless state, the live security settings, the
// webhook address rule, the user count and the first administrator.
Status BuildAccess(Access& a, MetaStores& st, const Context& ctx, const config::ServerConfig& cfg);
// services_access.cpp: sign-in, users, groups and settings handlers, the guards
// and the login limiter.
void BuildAccessHandlers(Handlers& h, Access& a, MetaStores& st, const Provisioning& p,
                         const config::ServerConfig& cfg, const BuildOptions& options);
// services_access.cpp: the remote instances' client, proxy and handler.
void BuildRemote(Handlers& h, Access& a, MetaStores& st, const config::ServerConfig& cfg);

// services_data.cpp: the pools and the structure changes, with the recovery of
// changes a dead process left unfinished.
void BuildDataSources(DataAccess& d, MetaStores& st, const config::ServerConfig& cfg);
// services_data.cpp: the data-source, record, table, view, schema-transfer and
// SQL-snippet handlers.
void BuildDataHandlers(Handlers& h, MetaStores& st, const Access& a, const DataAccess& d,
                       Computed& c, const Documents& doc, const Automation& au,
                       const config::ServerConfig& cfg);

// services_computed.cpp: the attachment store, swept of dead uploads.
Status BuildAttachmentStore(Computed& c, const config::ServerConfig& cfg);
// services_computed.cpp: the field-type modules.
Status LoadFieldTypeModules(Computed& c, const Context& ctx, const config::ServerConfig& cfg);
// services_computed.cpp: the evaluator of computed columns, over the table
// models of the data part.
void BuildEvaluator(Computed& c, MetaStores& st, const DataAccess& d);
// The record store over the table models, the sources, the field-type
// modules and the evaluator.
void BuildRecordStore(Computed& c, MetaStores& st, const DataAccess& d);
// services_computed.cpp: the attachment, file-library and field-type module
// handlers; after the data handlers (attachments are stored through the record
// writes).
void BuildComputedHandlers(Handlers& h, MetaStores& st, const Access& a, const DataAccess& d,
                           const Computed& c, const Automation& au);

// services_automation.cpp: the webhook dispatcher and handler, and the fan-out
// of record events.
void BuildWebhooks(Automation& au, Handlers& h, MetaStores& st, const Access& a,
                   const config::ServerConfig& cfg);
// services_automation.cpp: the view modules and their handler.
Status LoadViewModules(Automation& au, Handlers& h, const Context& ctx,
                       const config::ServerConfig& cfg);
// services_automation.cpp: the table access of scripts and modules.
void BuildTableAccess(Automation& au, MetaStores& st, const Computed& c);
// services_automation.cpp: the endpoint modules and their handler.
Status LoadEndpointModules(Automation& au, Handlers& h, const Documents& doc, const Context& ctx,
                           const config::ServerConfig& cfg);
// services_automation.cpp: the script registry, the scripts directory, the
// administration and custom-endpoint handlers.
Status BuildScripts(Automation& au, Handlers& h, MetaStores& st, const Access& a,
                    const config::ServerConfig& cfg);

// services_documents.cpp: the template directory, store, row fetcher, renderer,
// host and handler of documents.
Status BuildDocuments(Documents& doc, Handlers& h, MetaStores& st, const Access& a,
                      const Computed& c, const config::ServerConfig& cfg);

// services_provisioning.cpp: the installer and, unless turned off, the
// start-up handbook step.
void BuildProvisioning(Provisioning& p, MetaStores& st, const Access& a, const DataAccess& d,
                       const Automation& au, const Context& ctx, const config::ServerConfig& cfg,
                       const BuildOptions& options);

}  // namespace oxvane::server
