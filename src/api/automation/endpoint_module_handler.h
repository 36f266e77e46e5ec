#pragma once

// The dispatch endpoint of endpoint modules: any method of
// /api/v1/endpoint-modules/*. It finds the module whose method and pattern
// match, hands it the request as one JSON object and turns its JSON answer into
// the HTTP answer.
//
// Built once at start and shared by every request thread; keeps no state of
// its own. The router puts only TryAuthenticate before it: a request without
// valid credentials reaches the module too, which decides for itself.

#include <cstddef>

#include "endpointmodule/registry.h"
#include "lib/base/status.h"
#include "lib/http/http.h"

namespace oxvane::handlers {

// The largest request body handed to a module; a longer one answers 413.
inline constexpr size_t kMaxEndpointModuleBody = size_t{1} << 20;

class EndpointModuleHandler {
 public:
  struct Deps {
    const endpointmodule::Registry& registry;
  };
  explicit EndpointModuleHandler(Deps deps) : d_(deps) {}

  // ANY /endpoint-modules/*: the module's answer. Its headers may not replace
  // the security headers or set cookies or framing; a status outside 100..599
  // answers 500 `invalid_module_response`.
  Status Dispatch(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
