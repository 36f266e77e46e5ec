#include "remote/proxy.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/crypto/secret.h"
#include "lib/http/answer_headers.h"
#include "remote/remote.h"
#include "wire/write.h"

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

// A module's browser part ("/api/v1/modules/{id}/frontend/..." and the same
// below "/api/v1/view-modules/", with the view modules' kit they import):
// code the interface runs on this origin, so it always comes from this
// instance, as the interface itself does.
bool ModuleBrowserFile(std::string_view path) {
  if (path == "/api/v1/view-modules/kit.js") return true;
  for (std::string_view prefix : {"/api/v1/modules/", "/api/v1/view-modules/"}) {
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    size_t slash = rest.find('/');
    return slash != 0 && slash != std::string_view::npos &&
           rest.substr(slash).starts_with("/frontend/");
  }
  return false;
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
// Of a remote's answer only what a script's answer may carry is relayed (its
// content's description, Location on a redirect, its own X- headers), and
// what the API's answers need besides: the body's encoding as relayed, byte
// ranges, the methods of a 405, the wait of a 429 or 503. Anything else
// (cookies, security headers, a service worker's scope, Refresh, Link) would
// act on this origin. The type and disposition are set again by
// SetRelayedType, the cache rule by the relay itself.
constexpr std::array<std::string_view, 5> kRelayedAnswerExtra = {
    "Content-Encoding", "Content-Range", "Accept-Ranges", "Allow", "Retry-After"};
constexpr std::array<std::string_view, 3> kSetByRelay = {"Content-Type", "Content-Disposition",
                                                         "Cache-Control"};

constexpr size_t kDrainBytes = 1 << 20;

// What the API answers as data: relayed as the remote sent it (the local
// "nosniff" keeps browsers from reading them as anything else).
constexpr std::array<std::string_view, 2> kDataTypes = {"application/json", "text/csv"};
// Files no browser runs: relayed with their type, as downloads.
constexpr std::array<std::string_view, 10> kPassiveFileTypes = {
    "application/octet-stream",
    "application/pdf",
    "application/zip",
    "application/vnd.sqlite3",
    "application/x-sqlite3",
    "image/gif",
    "image/jpeg",
    "image/png",
    "image/webp",
    "text/plain",
};

template <size_t N>
bool Listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return EqualFold(n, name); });
}

bool RelayedAnswerHeader(std::string_view name, int status) {
  if (Listed(kSetByRelay, name)) return false;
  return Listed(kRelayedAnswerExtra, name) || http::AnswerMayCarryHeader(name, status);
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

// The proxy's own refusals (no remote answer involved).
void WriteOwnError(http::ResponseWriter& w, const Status& error) {
  w.Header().Set("Cache-Control", "no-store");
  wire::WriteFailure(w, error);
}

std::string BaseType(std::string_view content_type) {
  return ToLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
}

// The remote's file name parameter, when its Content-Disposition has one.
std::string_view FilenameParameter(std::string_view disposition) {
  size_t semi = disposition.find(';');
  if (semi == std::string_view::npos) return {};
  return TrimSpace(disposition.substr(semi + 1));
}

// Sets the type and disposition of a relayed answer: data as it came,
// anything else as a download under a policy that runs nothing; a type a
// browser could run or render as a page becomes plain bytes.
void SetRelayedType(http::Headers& h, std::string_view content_type, std::string_view disposition) {
  const std::string base = BaseType(content_type);
  if (Listed(kDataTypes, base)) {
    h.Set("Content-Type", std::string(content_type));
    if (!disposition.empty()) h.Set("Content-Disposition", std::string(disposition));
    return;
  }
  const bool passive = Listed(kPassiveFileTypes, base);
  h.Set("Content-Type", passive ? std::string(content_type) : "application/octet-stream");
  std::string_view filename = FilenameParameter(disposition);
  h.Set("Content-Disposition",
        filename.empty() ? "attachment" : "attachment; " + std::string(filename));
  // Every other answer is the remote's content on our origin: no script,
  // style or frame of it may run or load, whatever opens it.
  h.Set("Content-Security-Policy", std::string(http::kSandboxPolicy));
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
  if (ModuleBrowserFile(path)) return false;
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
  if (!user || !metastore::IsAdmin(*user)) return std::nullopt;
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
    return WriteOwnError(
        w, wire::Fail(wire::kRemoteTokenUnreadable,
                      "the stored API token of this connection can't be decrypted (was "
                      "APP_ENCRYPTION_KEY changed?) -- edit the connection and enter the "
                      "token again"));
  }
  Result<std::string> base = NormalizeURL(c.url);
  if (!base.ok()) {
    return WriteOwnError(w, wire::Fail(wire::kRemoteInvalidURL, base.status().message()));
  }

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
  std::optional<Status> replacement;
  size_t drained = 0;
  bool headed = false;
  httpclient::StreamSink sink;
  sink.on_head = [&](int status, const httpclient::Headers& headers) {
    headed = true;
    std::vector<std::string> listed;
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, "Connection")) listed.push_back(v);
    }
    std::string content_type, disposition;
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, "Content-Type")) content_type = v;
      if (EqualFold(k, "Content-Disposition")) disposition = v;
      if (Listed(kHopByHop, k) || ConnectionListed(listed, k) || !RelayedAnswerHeader(k, status)) {
        continue;
      }
      w.Header().Add(k, v);
    }
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Oxvane-Remote", HeaderValue(c.name));
    if (status == 401) {
      replacement = wire::Fail(wire::kRemoteAuthFailed,
                               fmt::format("{} no longer accepts the stored API token -- edit the "
                                           "connection in Settings → Remote instances",
                                           c.name));
    } else if ((status == 404 || status == 405) && !content_type.starts_with("application/json")) {
      replacement = wire::Fail(wire::kRemoteRouteUnknown,
                               fmt::format("{} does not know this function yet -- update it to "
                                           "the same version as this app ({})",
                                           c.name, d_.local_version));
    } else {
      // 204 and 304 carry no body to open.
      if (status != 204 && status != 304) SetRelayedType(w.Header(), content_type, disposition);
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
    const wire::ApiError& e = *wire::ApiError::From(replacement->kind());
    const std::string body = wire::ErrorText(e.code(), replacement->message());
    w.Header().Del("Content-Encoding");
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(e.status());
    w.Write(body);
    return;
  }
  if (st.ok()) return;
  log::Printf("remote proxy {} {} -> {}: {}", req.method, req.path, c.url, st.message());
  // Part of the answer is out: the client must see a broken transfer.
  if (headed) throw http::AbortResponse("remote proxy: " + st.message());
  WriteOwnError(w, wire::Fail(wire::kRemoteUnreachable,
                              fmt::format("{} is not reachable: {}", c.name, st.message())));
}

}  // namespace oxvane::remote
