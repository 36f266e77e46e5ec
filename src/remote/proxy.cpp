#include "remote/proxy.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/crypto/secret.h"
#include "lib/json/json.h"
#include "remote/remote.h"

namespace oxvane::remote {
namespace {

constexpr std::array<std::string_view, 8> kLocalOnly = {
    "/api/v1/auth/login",        "/api/v1/auth/logout", "/api/v1/auth/me", "/api/v1/auth/setup",
    "/api/v1/auth/setup-status", "/api/v1/auth/tokens", "/api/v1/remote/", "/api/v1/version",
};

bool Matches(std::string_view path, std::string_view entry) {
  if (path == entry) return true;
  if (entry.ends_with('/')) return path.starts_with(entry);
  return path.size() > entry.size() && path.starts_with(entry) && path[entry.size()] == '/';
}

// Never relayed in either direction: they describe one connection, not the
// message.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection",
    "Keep-Alive",
    "Proxy-Connection",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "TE",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};
// Not sent upstream: the proxy names no client and brings its own credentials.
constexpr std::array<std::string_view, 8> kDroppedRequest = {
    "Host",      "Cookie",          "Authorization",    "Content-Length",
    "Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto",
};
// The remote's own security headers; the answer keeps the local ones.
constexpr std::array<std::string_view, 9> kDroppedAnswer = {
    "Set-Cookie",         "Content-Security-Policy",
    "X-Frame-Options",    "Strict-Transport-Security",
    "Referrer-Policy",    "X-Content-Type-Options",
    "Permissions-Policy", "Cross-Origin-Opener-Policy",
    "Content-Length",
};
constexpr size_t kDrainBytes = 1 << 20;

template <size_t N>
bool Listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return EqualFold(n, name); });
}

// The names a Connection header lists are hop-by-hop as well.
bool ConnectionListed(const std::vector<std::string>& connection, std::string_view name) {
  for (const std::string& v : connection) {
    for (std::string_view part : Split(v, ',')) {
      if (EqualFold(TrimSpace(part), name)) return true;
    }
  }
  return false;
}

std::string ErrorBody(std::string_view code, std::string_view message) {
  json::Object inner;
  inner["code"] = code;
  inner["message"] = message;
  json::Object o;
  o["error"] = std::move(inner);
  return json::Write(o);
}

// The proxy's own refusals (no remote answer involved).
void WriteJSONError(http::ResponseWriter& w, int status, std::string_view code,
                    std::string_view message) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(ErrorBody(code, message) + "\n");
}

// The query as sent upstream: a "token" parameter is taken out (the remote
// gets the connection's token only), the rest encoded again by name.
std::string UpstreamQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> params;
  bool has_token = false;
  for (std::string_view part : Split(raw, '&')) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    std::optional<std::string> key = http::QueryUnescape(k);
    std::optional<std::string> value = http::QueryUnescape(v);
    if (!key || !value) continue;
    if (*key == "token") {
      has_token = true;
      continue;
    }
    params.emplace_back(std::move(*key), std::move(*value));
  }
  if (!has_token) return std::string(raw);
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += "&";
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

}  // namespace

bool Proxied(std::string_view path, std::string_view user_id) {
  if (!path.starts_with("/api/v1/")) return false;
  for (std::string_view entry : kLocalOnly) {
    if (Matches(path, entry)) return false;
  }
  if (user_id.empty()) return true;
  const std::string own = "/api/v1/auth/users/" + std::string(user_id);
  return path != own && path != own + "/password";
}

std::optional<Proxy::Selection> Proxy::Active(const http::Request& req) const {
  if (d_.headless != nullptr && d_.headless->Active()) return std::nullopt;
  std::optional<std::string> id = req.Cookie(kSelectionCookie);
  if (!id || id->empty()) return std::nullopt;
  if (!d_.session_user) return std::nullopt;
  std::optional<metastore::User> user = d_.session_user(req);
  if (!user || user->role != metastore::kRoleAdmin) return std::nullopt;
  auto rc = d_.connections.Get(req.ctx, *id);
  if (!rc.ok() || !rc->has_value()) return std::nullopt;
  return Selection{std::move(**rc), std::move(*user)};
}

http::Handler Proxy::Wrap(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    std::optional<std::string> cookie = req.Cookie(kSelectionCookie);
    if (d_.client == nullptr || !req.path.starts_with("/api/v1/") || !cookie || cookie->empty()) {
      return next(req, w);
    }
    std::optional<Selection> sel = Active(req);
    if (!sel || !Proxied(req.path, sel->user.id)) return next(req, w);
    Forward(req, w, sel->connection);
  };
}

void Proxy::Forward(http::Request& req, http::ResponseWriter& w,
                    const metastore::RemoteConnection& c) const {
  Result<std::string> token = crypto::DecryptSecret(d_.enc_key, c.token_encrypted);
  if (!token.ok()) {
    return WriteJSONError(w, 502, "remote_token_unreadable",
                          "the stored API token of this connection can't be decrypted (was "
                          "APP_ENCRYPTION_KEY changed?) -- edit the connection and enter the "
                          "token again");
  }
  Result<std::string> base = NormalizeURL(c.url);
  if (!base.ok()) return WriteJSONError(w, 502, "remote_invalid_url", base.status().message());

  httpclient::StreamRequest out;
  out.method = req.method;
  out.url = *base + req.raw_path;
  std::string query = UpstreamQuery(req.raw_query);
  if (!query.empty()) out.url += "?" + query;
  const std::vector<std::string> connection = req.headers.Values("Connection");
  for (const auto& [k, v] : req.headers.fields()) {
    if (Listed(kHopByHop, k) || Listed(kDroppedRequest, k) || ConnectionListed(connection, k)) {
      continue;
    }
    out.headers.emplace_back(k, v);
  }
  out.headers.emplace_back("Authorization", "Bearer " + *token);
  out.content_length = req.content_length();
  out.read_body = [&req](char* buf, size_t n) { return req.ReadSome(buf, n); };

  // Set when the remote answer is replaced by an error of ours.
  std::optional<std::pair<int, std::string>> replacement;
  size_t drained = 0;
  bool headed = false;
  httpclient::StreamSink sink;
  sink.on_head = [&](int status, const httpclient::Headers& headers) {
    headed = true;
    std::vector<std::string> listed;
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, "Connection")) listed.push_back(v);
    }
    std::string content_type;
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, "Content-Type")) content_type = v;
      if (Listed(kHopByHop, k) || Listed(kDroppedAnswer, k) || ConnectionListed(listed, k)) {
        continue;
      }
      w.Header().Add(k, v);
    }
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Oxvane-Remote", HeaderValue(c.name));
    if (status == 401) {
      replacement.emplace(502, ErrorBody("remote_auth_failed",
                                         fmt::format("{} no longer accepts the stored API token "
                                                     "-- edit the connection in Settings → "
                                                     "Remote instances",
                                                     c.name)));
    } else if ((status == 404 || status == 405) && !content_type.starts_with("application/json")) {
      replacement.emplace(
          404, ErrorBody("remote_route_unknown",
                         fmt::format("{} does not know this function yet -- update it to the "
                                     "same version as this app ({})",
                                     c.name, d_.local_version)));
    } else {
      w.WriteHeader(status);
    }
  };
  sink.on_data = [&](std::string_view data) {
    if (replacement) {
      drained += data.size();
      return drained <= kDrainBytes;
    }
    w.Write(data);
    w.Flush();
    return true;
  };
  Status st = d_.client->Stream(req.ctx, out, d_.limits, sink);
  if (replacement) {
    w.Header().Del("Content-Encoding");
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Content-Length", std::to_string(replacement->second.size()));
    w.WriteHeader(replacement->first);
    w.Write(replacement->second);
    return;
  }
  if (st.ok()) return;
  log::Printf("remote proxy {} {} -> {}: {}", req.method, req.path, c.url, st.message());
  // Part of the answer is out: the client must see a broken transfer.
  if (headed) throw http::AbortResponse("remote proxy: " + st.message());
  WriteJSONError(w, 502, "remote_unreachable",
                 fmt::format("{} is not reachable: {}", c.name, st.message()));
}

}  // namespace oxvane::remote
