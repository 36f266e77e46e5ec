#include "security/middleware.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "wire/write.h"

namespace oxvane::security {
namespace {

struct ErrorScope {
  bool admin = false;
};

bool IsSafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// The host[:port] of an Origin value, or nullopt when it does not parse as a URL
// with a host.
std::optional<std::string> OriginHost(std::string_view origin) {
  size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (char c : origin.substr(0, scheme_end)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = origin.substr(scheme_end + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

// Whether a URL names the request's own host; "null" and what does not parse
// do not.
bool NamesOwnHost(const http::Request& req, std::string_view url) {
  if (url == "null") return false;
  auto host = OriginHost(url);
  return host && EqualFold(*host, req.headers.Get("Host"));
}

bool SameOrigin(const http::Request& req) {
  std::string site = req.headers.Get("Sec-Fetch-Site");
  if (!site.empty()) return site == "same-origin" || site == "none";
  std::string origin = req.headers.Get("Origin");
  if (origin.empty()) return true;
  return NamesOwnHost(req, origin);
}

// The stricter test for sign-in and setup, which need no cookie to be abused:
// a Referer naming another host counts too when a browser sent neither
// Sec-Fetch-Site nor Origin. A request with none of the three (a script, curl)
// passes.
bool SameOriginSignIn(const http::Request& req) {
  if (!SameOrigin(req)) return false;
  if (req.headers.Has("Sec-Fetch-Site") || !req.headers.Get("Origin").empty()) return true;
  std::string referer = req.headers.Get("Referer");
  return referer.empty() || NamesOwnHost(req, referer);
}

// Routes that sign a caller in without a session: a cross-site page posting
// here would sign its visitor in to the attacker's account, or claim the first
// administrator of a fresh instance.
bool SignInPath(std::string_view path) {
  return path == "/api/v1/auth/login" || path == "/api/v1/auth/setup";
}

std::string NewRef() {
  unsigned char b[4];
  SecureRandom(b, sizeof b);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

// Holds back a 5xx JSON answer to a non-administrator and replaces its message.
class ScrubWriter : public http::ResponseWriter {
 public:
  ScrubWriter(http::ResponseWriter& inner, std::shared_ptr<ErrorScope> scope, http::Request& req)
      : inner_(inner), scope_(std::move(scope)), req_(req) {}

  http::Headers& Header() override { return inner_.Header(); }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    if (status >= 500 && !scope_->admin &&
        StartsWith(inner_.Header().Get("Content-Type"), "application/json")) {
      buffer_ = true;
      return;
    }
    inner_.WriteHeader(status);
  }

  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (buffer_) {
      if (buf_.size() < 65536) buf_.append(data);
      return;
    }
    inner_.Write(data);
  }

  void WriteOwned(std::string data) override {
    if (status_ == 0) WriteHeader(200);
    if (buffer_) return Write(data);
    inner_.WriteOwned(std::move(data));
  }

  void Flush() override {
    if (!buffer_) inner_.Flush();
  }

  int Status() const override { return status_; }

  void Finish() {
    if (!buffer_ || finished_) return;
    finished_ = true;
    std::string ref = NewRef();
    std::string code(wire::kInternalError.code());
    if (auto v = json::Parse(buf_); v.ok() && v->is_object()) {
      if (auto* err = v->get_object().if_contains("error"); err && err->is_object()) {
        if (auto* c = err->get_object().if_contains("code");
            c && c->is_string() && !c->get_string().empty()) {
          code = std::string(c->get_string());
        }
      }
    }
    log::Printf("error ref {}: {} {} -> {} {}", ref, req_.method, req_.path, status_,
                TrimSpace(buf_));
    inner_.Header().Del("Content-Length");
    wire::WriteError(inner_, status_, code, "internal error (reference " + ref + ")");
  }

 private:
  http::ResponseWriter& inner_;
  std::shared_ptr<ErrorScope> scope_;
  http::Request& req_;
  int status_ = 0;
  bool buffer_ = false;
  std::string buf_;
  bool finished_ = false;
};

}  // namespace

bool SelfManagedPath(std::string_view path) {
  return StartsWith(path, "/api/v1/scripts/") || StartsWith(path, "/api/v1/endpoint-modules/");
}

bool IsSecureRequest(const http::Request& req, bool trust_proxy_headers) {
  // The listener speaks plain HTTP only, so only a trusted proxy can vouch for TLS.
  if (!trust_proxy_headers) return false;
  std::string proto = req.headers.Get("X-Forwarded-Proto");
  std::string_view first = proto;
  if (size_t comma = first.find(','); comma != std::string_view::npos)
    first = first.substr(0, comma);
  return EqualFold(TrimSpace(first), "https");
}

std::string BuildCSP(const std::vector<std::string>& script_hashes, const Settings& s) {
  std::string extras = Join(s.csp_extra_sources, " ");
  auto trimmed = [](std::string t) { return std::string(TrimSpace(t)); };
  std::string script = "script-src 'self'";
  for (const auto& h : script_hashes) script += " '" + h + "'";
  std::string img = "img-src 'self' data: blob:";
  if (s.csp_allow_external_images) img += " https:";
  std::string ancestors = s.frame_options == "deny"         ? "'none'"
                          : s.frame_options == "sameorigin" ? "'self'"
                                                            : "*";
  std::vector<std::string> d = {
      "default-src 'self'",
      script,
      "style-src 'self' 'unsafe-inline'",
      trimmed(img + " " + extras),
      trimmed("media-src 'self' data: blob: " + extras),
      trimmed("connect-src 'self' " + extras),
      trimmed("frame-src 'self' blob: " + extras),
      "font-src 'self' data:",
      "worker-src 'self' blob:",
      "object-src 'none'",
      "base-uri 'self'",
      "form-action 'self'",
      "frame-ancestors " + ancestors,
  };
  return Join(d, "; ");
}

void MarkAdmin(http::Request& req) {
  if (auto scope = req.GetValue<ErrorScope>()) scope->admin = true;
}

namespace {

// The CSP text of the settings record last seen. Records are replaced whole and
// never changed once published, so the record's identity says whether the
// text is still right; it is rebuilt only after the settings changed.
class CspCache {
 public:
  explicit CspCache(std::vector<std::string> script_hashes) : hashes_(std::move(script_hashes)) {}

  std::shared_ptr<const std::string> For(const std::shared_ptr<const Settings>& s) {
    std::shared_ptr<const Entry> e = entry_.load(std::memory_order_acquire);
    if (e == nullptr || e->settings != s) {
      auto fresh = std::make_shared<Entry>();
      fresh->settings = s;
      fresh->csp = std::make_shared<const std::string>(BuildCSP(hashes_, *s));
      entry_.store(fresh, std::memory_order_release);
      e = std::move(fresh);
    }
    return e->csp;
  }

 private:
  struct Entry {
    std::shared_ptr<const Settings> settings;
    std::shared_ptr<const std::string> csp;
  };
  const std::vector<std::string> hashes_;
  std::atomic<std::shared_ptr<const Entry>> entry_;
};

}  // namespace

http::Handler Headers(const Store* store, bool trust_proxy_headers,
                      std::vector<std::string> script_hashes, http::Handler next) {
  auto csp = std::make_shared<CspCache>(std::move(script_hashes));
  return [=](http::Request& req, http::ResponseWriter& w) {
    auto s = CurrentSettings(store);
    http::Headers& h = w.Header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", s->referrer_policy);
    h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
    if (s->hsts_enabled && IsSecureRequest(req, trust_proxy_headers)) {
      std::string v = "max-age=" + std::to_string(s->hsts_max_age_days * 86400);
      if (s->hsts_include_subdomains) v += "; includeSubDomains";
      h.Set("Strict-Transport-Security", v);
    }
    if (!SelfManagedPath(req.path)) {
      if (s->frame_options == "deny") h.Set("X-Frame-Options", "DENY");
      if (s->frame_options == "sameorigin") h.Set("X-Frame-Options", "SAMEORIGIN");
      if (!StartsWith(req.path, "/api/")) {
        h.Set("Cross-Origin-Opener-Policy", "same-origin");
        if (s->csp_enabled) h.Set("Content-Security-Policy", *csp->For(s));
      }
    }
    next(req, w);
  };
}

std::string AuthorizationBearer(const http::Request& req) {
  constexpr std::string_view kPrefix = "Bearer ";
  std::string header = req.headers.Get("Authorization");
  if (!StartsWith(header, kPrefix)) return {};
  return std::string(TrimSpace(std::string_view(header).substr(kPrefix.size())));
}

http::Handler CSRF(const Store* store, http::Handler next) {
  return [=](http::Request& req, http::ResponseWriter& w) {
    auto s = CurrentSettings(store);
    if (!s->csrf_protection || IsSafeMethod(req.method)) {
      next(req, w);
      return;
    }
    if (SignInPath(req.path) && !SameOriginSignIn(req)) {
      wire::WriteError(w, wire::kCSRFRejected, "cross-origin sign-in request rejected");
      return;
    }
    // A bearer token decides alone who the caller is, so the cookie cannot be
    // abused through such a request; any other Authorization header (Basic,
    // an empty Bearer) leaves the cookie in force and so gets no pass.
    if (!AuthorizationBearer(req).empty() || !req.Cookie(kSessionCookieName) || SameOrigin(req)) {
      next(req, w);
      return;
    }
    if (SelfManagedPath(req.path)) {
      req.RemoveCookie(kSessionCookieName);
      next(req, w);
      return;
    }
    wire::WriteError(w, wire::kCSRFRejected, "cross-origin request with session cookie rejected");
  };
}

http::Handler BodyLimit(const Store* store, http::Handler next) {
  return [=](http::Request& req, http::ResponseWriter& w) {
    if (StartsWith(req.headers.Get("Content-Type"), "multipart/form-data")) {
      next(req, w);
      return;
    }
    auto s = CurrentSettings(store);
    size_t limit = s->MaxBodyBytes();
    if (req.content_length() > 0 && static_cast<uint64_t>(req.content_length()) > limit) {
      wire::WriteError(w, wire::kBodyTooLarge,
                       fmt::format("request body exceeds {} MB", s->max_body_mb));
      return;
    }
    req.LimitBody(limit);
    next(req, w);
  };
}

http::Handler ScrubErrors(const Store* store, http::Handler next) {
  return [=](http::Request& req, http::ResponseWriter& w) {
    auto scope = std::make_shared<ErrorScope>();
    req.SetValue(scope);
    if (CurrentSettings(store)->detailed_errors) {
      next(req, w);
      return;
    }
    ScrubWriter sw(w, scope, req);
    next(req, sw);
    sw.Finish();
  };
}

}  // namespace oxvane::security
