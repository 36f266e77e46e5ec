#pragma once

// Connections to other Oxvane instances, for administrators: list, create,
// update, delete, a status check against the remote instance, and the
// selection cookie that makes the remote proxy answer this browser's API calls.
// Tokens are stored encrypted under the instance key and never returned;
// answers show their first 8 characters only.
//
// Holds references to the repository, the proxy and the client, which must
// outlive it; no state of its own, so one instance serves every request thread.

#include <functional>
#include <string>

#include "lib/base/status.h"
#include "lib/http/http.h"
#include "lib/httpclient/client.h"
#include "metastore/remote_connection_repo.h"

#include "remote/proxy.h"

namespace oxvane::handlers {

class RemoteConnectionHandler {
 public:
  struct Deps {
    metastore::RemoteConnectionRepo& connections;
    const remote::Proxy& proxy;
    httpclient::Client& client;  // the remote client, shared with the proxy
    std::string enc_key;         // the 32-byte instance key
    bool enc_key_is_fallback = false;
    // The live setting remote_allow_insecure_http; empty: off.
    std::function<bool()> allow_insecure_http;
    std::string local_version;
    bool trust_proxy_headers = false;
  };
  explicit RemoteConnectionHandler(Deps deps) : d_(std::move(deps)) {}
  RemoteConnectionHandler(const RemoteConnectionHandler&) = delete;
  RemoteConnectionHandler& operator=(const RemoteConnectionHandler&) = delete;

  // GET /remote/active: 200 {"connection": answer or null}.
  Status Active(http::Request& req, http::ResponseWriter& w);
  // GET /remote/connections: 200 {"connections":[...]} by name; 500 `list_failed`.
  Status List(http::Request& req, http::ResponseWriter& w);
  // POST /remote/connections: 201 the connection. 400 `invalid_body`,
  // `invalid_field`, `insecure_encryption_key`, `invalid_url`, `insecure_url`;
  // 500 `encrypt_failed`, `create_failed`.
  Status Create(http::Request& req, http::ResponseWriter& w);
  // PATCH /remote/connections/{id}: only the fields present change (merged
  // into the stored connection in one write turn); a blank token keeps the
  // stored one. 200 the connection; 404 `not_found` (also when
  // it vanished before the write), the 400s of Create, 500 `lookup_failed`,
  // `encrypt_failed`, `update_failed`.
  Status Update(http::Request& req, http::ResponseWriter& w);
  // DELETE /remote/connections/{id}: 204; 404 `not_found`, 500 `delete_failed`.
  Status Delete(http::Request& req, http::ResponseWriter& w);
  // GET /remote/connections/{id}/status: 200 the check's result, also when
  // the check failed; 404 `not_found`, 500 `lookup_failed`.
  Status CheckStatus(http::Request& req, http::ResponseWriter& w);
  // POST /remote/select {"id"}: 204 with the selection cookie set, or cleared
  // for an empty id; 400 `invalid_body`, 404 `not_found`, 500 `lookup_failed`.
  Status Select(http::Request& req, http::ResponseWriter& w);

 private:
  // 400 `insecure_url` unless plain http:// is allowed for this URL.
  Status CheckScheme(std::string_view url) const;
  Result<metastore::RemoteConnection> PathConnection(
      const http::Request& req, metastore::RemoteConnectionRepo& connections) const;

  Deps d_;
};

}  // namespace oxvane::handlers
