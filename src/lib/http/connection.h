#pragma once

// Serving one accepted connection: the request loop. Internal to the server.

#include <string>

#include "lib/http/http.h"
#include "lib/http/server.h"

namespace oxvane::http {

// Serves requests on `fd` until the connection ends; the caller closes `fd`.
// `remote_addr` is the peer as "ip:port". Never throws.
void ServeConnection(int fd, std::string remote_addr, const Handler& handler,
                     const ServerOptions& options);

}  // namespace oxvane::http
