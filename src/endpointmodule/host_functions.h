#pragma once

// The host functions of endpoint modules, in "extism:host/user": "log" for
// every module, each of the others only when the manifest's capabilities name
// it exactly, so a module importing one it was not granted cannot be
// instantiated.
//
// Every function but "log" takes the offset of a JSON request block and
// returns the offset of a JSON answer block it allocated, never failing the
// module: a problem becomes {"error": text}.

#include <cstddef>
#include <vector>

#include "endpointmodule/manifest.h"
#include "endpointmodule/services.h"
#include "lib/wasm/plugin.h"
#include "metastore/user_repo.h"

namespace oxvane::endpointmodule {

// A rendered document is handed to a module only up to this size (before
// base64), so one render cannot fill the module's memory.
inline constexpr size_t kMaxRenderedDocumentBytes = size_t{16} << 20;

// What travels with one call of "handle" as the plug-in call's binding.
struct CallBinding {
  const metastore::User* caller = nullptr;  // null: the request carried no valid credentials
};

// In this order: "log", "query_table", "list_document_templates",
// "get_document_template_meta", "render_document", "validate_bearer_token",
// "validate_session_cookie".
std::vector<wasm::HostFunction> BuildHostFunctions(const Manifest& manifest,
                                                   const HostServices& services);

}  // namespace oxvane::endpointmodule
