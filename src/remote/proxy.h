#pragma once

// The remote selection: which stored connection a browser's cookie selects for
// the signed-in administrator, and which API paths would be answered by it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "headless/state.h"
#include "lib/http/http.h"
#include "lib/httpclient/client.h"
#include "metastore/remote_connection_repo.h"
#include "metastore/user_repo.h"

namespace oxvane::remote {

// The cookie holding the ID of the selected connection.
inline constexpr std::string_view kSelectionCookie = "oxvane_remote";

// How long a relayed exchange may take, so that a stalled remote holds a
// request thread for a bounded time: the wait for the answer's headers, a
// silence of either body after them, and the whole exchange.
inline constexpr std::chrono::seconds kProxyHeaderTimeout{300};
inline constexpr std::chrono::seconds kProxyIdleTimeout{120};
inline constexpr std::chrono::minutes kProxyTotalTimeout{30};

// Whether a path under /api/v1/ is one the remote instance answers: never the
// sign-in routes, the caller's tokens, the version, the remote-connection
// routes, the browser parts of modules, nor the signed-in user's own record
// and password.
bool Proxied(std::string_view path, std::string_view user_id);

class Proxy {
 public:
  struct Deps {
    metastore::RemoteConnectionRepo& connections;
    const headless::State* headless = nullptr;  // null: never headless
    // The user of the request's session cookie (none while headless).
    std::function<std::optional<metastore::User>(const http::Request&)> session_user;
    // Decrypts the stored tokens.
    std::string enc_key;
    std::string local_version;
    // The remote client; null: nothing is forwarded (requests are served locally).
    httpclient::Client* client = nullptr;
    httpclient::StreamLimits limits{kProxyHeaderTimeout, kProxyIdleTimeout, kProxyTotalTimeout};
  };
  explicit Proxy(Deps deps) : d_(std::move(deps)) {}

  struct Selection {
    metastore::RemoteConnection connection;
    metastore::User user;
  };
  // The connection the request's cookie selects, when the caller is an
  // administrator signed in by session; none otherwise (also when the lookup
  // fails: the request is then served locally).
  std::optional<Selection> Active(const http::Request& req) const;

  // The layer of the outer chain (between the body limit and error scrubbing):
  // an API request of a session administrator who selected a connection is
  // relayed to that remote instance with the connection's token, both bodies
  // streamed; every other request goes on to `next`. Only data is relayed as
  // the remote typed it (JSON, CSV); every other answer comes as a download
  // under "Content-Security-Policy: default-src 'none'; sandbox", and as
  // "application/octet-stream" unless it is a file type no browser runs
  // (images, PDF, plain text, archives, SQLite files), so no remote content
  // runs as a page, script or style of this origin. The proxy's own errors
  // are catalogue errors.
  http::Handler Wrap(http::Handler next) const;

 private:
  void Forward(http::Request& req, http::ResponseWriter& w,
               const metastore::RemoteConnection& c) const;

  Deps d_;
};

}  // namespace oxvane::remote
