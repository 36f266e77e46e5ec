/*
 * Serves the administrators' endpoints for stored connections to remote instances, from listing
 * and editing them to checking one and selecting one by cookie. Create and Update share the body
 * reader, the name check and the URL scheme check, and encrypt a token before it reaches the
 * repository. Update runs its checks first and then reads the row again inside a write turn, so
 * the merge starts from current data. Failures travel back as a Status carrying a wire error code,
 * while successes are written to the response here.
 */
#include "api/admin/remote_connection_handler.h"

#include <optional>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "api/auth/session_cookie.h"
#include "api/datasources/fallback_key_error.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/crypto/secret.h"
#include "metastore/write_turn.h"
#include "remote/remote.h"
#include "security/middleware.h"
#include "security/settings.h"
#include "wire/errors.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

// Has no member for the encrypted token, so an answer built from it can't carry one.
struct ConnectionAnswer {
  std::string id;
  std::string name;
  std::string url;
  std::string token_prefix;
  std::string created_at;
  std::string updated_at;

  static ConnectionAnswer Of(const metastore::RemoteConnection& c) {
    // Filled by position: all six are strings, so a changed order here or in the struct would
    // still compile and swap values silently.
    return {c.id, c.name, c.url, c.token_prefix, c.created_at, c.updated_at};
  }
};
BOOST_DESCRIBE_STRUCT(ConnectionAnswer, (), (id, name, url, token_prefix, created_at, updated_at))

struct ConnectionsAnswer {
  std::vector<ConnectionAnswer> connections;
};
BOOST_DESCRIBE_STRUCT(ConnectionsAnswer, (), (connections))

struct ActiveAnswer {
  std::optional<ConnectionAnswer> connection;
};
BOOST_DESCRIBE_STRUCT(ActiveAnswer, (), (connection))

struct ConnectionRequest {
  // Optional tells an absent key from an empty value: Update leaves an absent name alone but
  // refuses a blank one.
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> token;
};

Result<ConnectionRequest> ReadConnectionRequest(http::Request& req) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, security::BodyCap(req)));
  ConnectionRequest r;
  body.Get("name", &r.name);
  body.Get("url", &r.url);
  body.Get("token", &r.token);
  if (!body.ok()) return wire::InvalidBody();
  // The limit applies to the URL as sent, before NormalizeURL has to parse it.
  if (r.url) OX_RETURN_IF_ERROR(wire::CheckLength("url", *r.url, wire::kMaxURLChars));
  return r;
}

// substr clamps its count, so a token shorter than 8 characters is no error; "old-token-123" gives
// "old-toke".
std::string TokenPrefix(std::string_view token) { return std::string(token.substr(0, 8)); }

// The trimmed name, or 400 `invalid_field`.
Result<std::string> CheckedName(std::string_view raw, std::string_view blank_message) {
  std::string name(TrimSpace(raw));
  if (name.empty()) return wire::Fail(wire::kInvalidField, std::string(blank_message));
  // Length and characters are checked on the trimmed name, the one that gets stored: "  Prod 2 "
  // counts as "Prod 2".
  OX_RETURN_IF_ERROR(wire::CheckLength("name", name));
  if (Status st = remote::ValidateName(name); !st.ok()) {
    return wire::Fail(wire::kInvalidField, st);
  }
  return name;
}

Status NotFound() { return wire::Fail(wire::kNotFound, "remote connection not found"); }

}  // namespace

Status RemoteConnectionHandler::CheckScheme(std::string_view url) const {
  // The setting is asked on each call, so a change applies to the next request. An empty function
  // has to be skipped, as calling one throws.
  if (d_.allow_insecure_http && d_.allow_insecure_http()) return Status();
  if (!remote::InsecureNonLocal(url)) return Status();
  return wire::Fail(wire::kInsecureURL,
                    "plain http:// is only allowed for localhost -- use https:// (or allow it "
                    "in Settings → Security)");
}

// The repository is a parameter so that Update can run the same lookup twice, first on the shared
// one and then on the one bound to its write turn.
Result<metastore::RemoteConnection> RemoteConnectionHandler::PathConnection(
    const http::Request& req, metastore::RemoteConnectionRepo& connections) const {
  auto c = connections.Get(req.ctx, req.Param("id"));
  // A failed query and a missing row are different errors, so both are ruled out before the value
  // is unwrapped twice, from the Result and from the optional.
  if (!c.ok()) return wire::Fail(wire::kLookupFailed, c.status());
  if (!c->has_value()) return NotFound();
  return std::move(**c);
}

Status RemoteConnectionHandler::Active(http::Request& req, http::ResponseWriter& w) {
  ActiveAnswer answer;
  if (auto sel = d_.proxy.Active(req)) answer.connection = ConnectionAnswer::Of(sel->connection);
  return wire::Reply(w, 200, answer);
}

Status RemoteConnectionHandler::List(http::Request& req, http::ResponseWriter& w) {
  auto all = d_.connections.List(req.ctx);
  if (!all.ok()) return wire::Fail(wire::kListFailed, all.status());
  ConnectionsAnswer answer;
  answer.connections.reserve(all->size());
  for (const auto& c : *all) answer.connections.push_back(ConnectionAnswer::Of(c));
  return wire::Reply(w, 200, answer);
}

Status RemoteConnectionHandler::Create(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(ConnectionRequest body, ReadConnectionRequest(req));
  // The trimmed text is copied into a string of its own, since value_or returns a temporary that
  // is gone at the end of the statement.
  const std::string token(TrimSpace(body.token.value_or("")));
  if (!body.name || TrimSpace(*body.name).empty() || !body.url || token.empty()) {
    return wire::Fail(wire::kInvalidField, "name, url and token are required");
  }
  // The message for a blank name can stay empty, because the check above has already refused one.
  OX_ASSIGN_OR_RETURN(std::string name, CheckedName(*body.name, ""));
  // Comes before the encryption, so no token is stored under the fallback key.
  if (d_.enc_key_is_fallback) return FallbackEncryptionKeyError();
  auto url = remote::NormalizeURL(*body.url);
  if (!url.ok()) return wire::Fail(wire::kInvalidURL, url.status());
  OX_RETURN_IF_ERROR(CheckScheme(*url));
  auto enc = crypto::EncryptSecret(d_.enc_key, token);
  if (!enc.ok()) return wire::Fail(wire::kEncryptFailed, enc.status());

  metastore::RemoteConnection c;
  c.id = NewUUID();
  c.name = std::move(name);
  c.url = std::move(url).value();
  c.token_encrypted = std::move(enc).value();
  // Cut from the plain token now, as the encrypted form can't supply it later without the key.
  c.token_prefix = TokenPrefix(token);
  c.created_at = c.updated_at = NowText();
  if (Status st = d_.connections.Create(req.ctx, c); !st.ok()) {
    return wire::Fail(wire::kCreateFailed, st);
  }
  return wire::Reply(w, 201, ConnectionAnswer::Of(c));
}

Status RemoteConnectionHandler::Update(http::Request& req, http::ResponseWriter& w) {
  // Just the status is kept: this lookup answers 404 before the body is read, and the row to merge
  // into is read again below.
  OX_RETURN_IF_ERROR(PathConnection(req, d_.connections).status());
  OX_ASSIGN_OR_RETURN(ConnectionRequest body, ReadConnectionRequest(req));
  // New values wait here until the checks have passed; an empty optional means that the stored
  // field stays.
  std::optional<std::string> name, url, token_encrypted, token_prefix;
  if (body.name) {
    OX_ASSIGN_OR_RETURN(name, CheckedName(*body.name, "name must not be empty"));
  }
  const std::string token(TrimSpace(body.token.value_or("")));
  if (body.url) {
    auto normal = remote::NormalizeURL(*body.url);
    if (!normal.ok()) return wire::Fail(wire::kInvalidURL, normal.status());
    OX_RETURN_IF_ERROR(CheckScheme(*normal));
    url = std::move(normal).value();
  }
  // A blank or absent token skips this block, so a rename still works under the fallback key.
  if (!token.empty()) {
    if (d_.enc_key_is_fallback) return FallbackEncryptionKeyError();
    auto enc = crypto::EncryptSecret(d_.enc_key, token);
    if (!enc.ok()) return wire::Fail(wire::kEncryptFailed, enc.status());
    token_encrypted = std::move(enc).value();
    token_prefix = TokenPrefix(token);
  }
  // The fields the body leaves out are the stored ones as they are when the
  // merge is written, not as they were before the checks above.
  Result<metastore::WriteTurn> turn = metastore::WriteTurn::Begin(req.ctx, d_.connections);
  if (!turn.ok()) return wire::Fail(wire::kUpdateFailed, turn.status());
  // The read and the write below must go through this bound repository, not d_.connections, to
  // belong to the turn.
  metastore::RemoteConnectionRepo connections = turn->Bind(d_.connections);
  // A row deleted since the first lookup ends here with 404.
  OX_ASSIGN_OR_RETURN(metastore::RemoteConnection c, PathConnection(req, connections));
  // The stored token was given for the old server; the next status check or
  // proxied request would hand it to whoever answers at the new address.
  if (url && token.empty() && !remote::SameServer(c.url, *url)) {
    return wire::Fail(wire::kMissingField,
                      "token is required when the url's scheme, host or port changes");
  }
  if (name) c.name = std::move(*name);
  if (url) c.url = std::move(*url);
  // Both were set together above, so token_prefix has a value whenever token_encrypted has one.
  if (token_encrypted) {
    c.token_encrypted = std::move(*token_encrypted);
    c.token_prefix = std::move(*token_prefix);
  }
  c.updated_at = NowText();
  auto changed = connections.Update(req.ctx, c);
  if (!changed.ok()) return wire::Fail(wire::kUpdateFailed, changed.status());
  // Deleted between the lookup and the write: answering 200 would report a
  // connection that no longer exists.
  if (!*changed) return NotFound();
  // Comes before the reply, so a failed commit is reported as an error and not as 200.
  if (Status st = turn->Commit(); !st.ok()) return wire::Fail(wire::kUpdateFailed, st);
  return wire::Reply(w, 200, ConnectionAnswer::Of(c));
}

Status RemoteConnectionHandler::Delete(http::Request& req, http::ResponseWriter& w) {
  // Needs no lookup first: the delete itself tells whether a row was there, which leaves no gap
  // between check and delete.
  auto deleted = d_.connections.Delete(req.ctx, req.Param("id"));
  if (!deleted.ok()) return wire::Fail(wire::kDeleteFailed, deleted.status());
  if (!*deleted) return NotFound();
  w.WriteHeader(204);
  return Status();
}

Status RemoteConnectionHandler::CheckStatus(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::RemoteConnection c, PathConnection(req, d_.connections));
  auto token = crypto::DecryptSecret(d_.enc_key, c.token_encrypted);
  // An unreadable token, such as one encrypted under another key, is a result of the check and not
  // a failed request. The remote server isn't contacted in this case.
  if (!token.ok()) {
    remote::RemoteStatus s;
    s.error_code = std::string("token_unreadable");
    s.message = std::string("the stored token can't be decrypted -- enter it again");
    return wire::Reply(w, 200, s);
  }
  return wire::Reply(w, 200, remote::Check(req.ctx, d_.client, c.url, *token, d_.local_version));
}

Status RemoteConnectionHandler::Select(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, security::BodyCap(req)));
  std::string id;
  body.Get("id", &id);
  if (!body.ok()) return wire::InvalidBody();
  std::string cookie;
  // A given id must name a stored connection before it goes into the cookie; an empty one needs no
  // lookup.
  if (!id.empty()) {
    auto c = d_.connections.Get(req.ctx, id);
    if (!c.ok()) return wire::Fail(wire::kLookupFailed, c.status());
    if (!c->has_value()) return NotFound();
    // The value comes from the stored row, not from the request text. Without Expires or Max-Age
    // the browser keeps it as a session cookie.
    cookie = fmt::format("{}={}; Path=/; HttpOnly", remote::kSelectionCookie, (*c)->id);
  } else {
    // A cookie is removed by sending the same name and path with a lifetime that is already over,
    // so Path must match the one set above.
    cookie = fmt::format("{}=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly",
                         remote::kSelectionCookie);
  }
  // Set and clear share these attributes. Secure depends on the request, since a browser may drop
  // a Secure cookie that arrives over plain http.
  if (SessionCookies::RequestIsSecure(req, d_.trust_proxy_headers)) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  w.Header().Add("Set-Cookie", std::move(cookie));
  w.WriteHeader(204);
  return Status();
}

}  // namespace oxvane::handlers
