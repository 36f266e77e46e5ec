/*
 * Stored base URLs and status checks for a remote instance are handled here with libcurl's URL
 * parser and a streaming HTTP client. NormalizeURL, SameServer and InsecureNonLocal share Parse,
 * which loads libcurl before touching it and splits a text into parts. Check expects a base URL in
 * NormalizeURL's form, because it appends its API path directly, and turns the outcome of one
 * request into a RemoteStatus instead of an error. The client passed to it can come from
 * NewRemoteClient, which ties dialing to a target rule.
 */
#include "remote/remote.h"

#include <utility>

#include "lib/base/strings.h"
#include "lib/httpclient/address.h"
#include "lib/httpclient/libcurl.h"
#include "lib/json/json.h"
#include "wire/errors.h"

namespace oxvane::remote {
namespace {

using httpclient::Curl;

// Cleanup goes through the loaded library too, so a URLPtr may hold a handle only after
// LoadLibCurl has succeeded, as Parse ensures.
struct CurlURLDeleter {
  void operator()(CURLU* u) const { Curl().url_cleanup(u); }
};
using URLPtr = std::unique_ptr<CURLU, CurlURLDeleter>;

// libcurl allocates the returned text, so it is copied and then released with libcurl's own free.
// A part the URL lacks and a failed read both come back as "".
std::string Part(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  if (Curl().url_get(u, part, &p, 0) != CURLUE_OK || p == nullptr) return {};
  std::string s(p);
  Curl().free(p);
  return s;
}

struct ParsedURL {
  std::string scheme;
  std::string host;  // brackets of an IPv6 literal kept
  std::string port;  // as written, "" when none
  std::string path;
  bool has_credentials = false;
};

Result<ParsedURL> Parse(std::string_view text) {
  OX_RETURN_IF_ERROR(httpclient::LoadLibCurl().status());
  URLPtr u(Curl().url());
  if (!u) return Status::Error("out of memory");
  std::string s(text);
  // With CURLU_NON_SUPPORT_SCHEME, a scheme libcurl doesn't handle still parses, which lets
  // NormalizeURL reject it with its own message.
  CURLUcode rc = Curl().url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Status::Error(Curl().url_strerror(rc));
  ParsedURL p;
  p.scheme = ToLower(Part(u.get(), CURLUPART_SCHEME));
  p.host = Part(u.get(), CURLUPART_HOST);
  p.port = Part(u.get(), CURLUPART_PORT);
  p.path = Part(u.get(), CURLUPART_PATH);
  p.has_credentials =
      !Part(u.get(), CURLUPART_USER).empty() || !Part(u.get(), CURLUPART_PASSWORD).empty();
  return p;
}

// Whether the authority of `url` (the text after "://" up to the path, query
// or fragment) names no host once user information and port are set aside, as
// in "http://", "http://:8080" or "http://?q=1". The URL parser refuses such
// texts with its own wording; the host check answers them instead.
bool AuthorityHasNoHost(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return false;
  std::string_view authority = url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return true;
  if (authority.front() != ':') return false;
  // Only digits may follow the colon, or nothing at all. ":8080" counts as a missing host, while
  // ":abc" returns false and is left for the parser to refuse.
  return authority.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// The flags keep their false defaults and version stays empty, so the JSON form omits it.
RemoteStatus Failed(std::string_view code, std::string message) {
  RemoteStatus s;
  s.error_code = std::string(code);
  s.message = std::move(message);
  return s;
}

}  // namespace

Result<std::string> NormalizeURL(std::string_view text) {
  std::string t(TrimSpace(text));
  if (t.empty()) return Status::Error("url is required");
  if (t.find("://") == std::string::npos) t = "https://" + t;
  if (AuthorityHasNoHost(t)) {
    std::string scheme = ToLower(t.substr(0, t.find("://")));
    if (scheme != "http" && scheme != "https") return Status::Error("url must use http or https");
    return Status::Error("url has no host");
  }
  Result<ParsedURL> p = Parse(t);
  if (!p.ok()) return Errorf("invalid url: {}", p.status().message());
  if (p->scheme != "http" && p->scheme != "https") {
    return Status::Error("url must use http or https");
  }
  if (p->host.empty()) return Status::Error("url has no host");
  if (p->has_credentials) {
    return Status::Error(
        "url must not contain credentials -- put the API token into the token field");
  }
  std::string path = p->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string out = p->scheme + "://" + p->host;
  if (!p->port.empty()) out += ":" + p->port;
  return out + path;
}

bool SameServer(std::string_view a, std::string_view b) {
  Result<ParsedURL> pa = Parse(a);
  Result<ParsedURL> pb = Parse(b);
  if (!pa.ok() || !pb.ok()) return false;
  auto port = [](const ParsedURL& p) -> std::string {
    if (!p.port.empty()) return p.port;
    return p.scheme == "https" ? "443" : "80";
  };
  return pa->scheme == pb->scheme && ToLower(pa->host) == ToLower(pb->host) &&
         port(*pa) == port(*pb);
}

bool InsecureNonLocal(std::string_view url) {
  Result<ParsedURL> p = Parse(url);
  if (!p.ok() || p->scheme != "http") return false;
  std::string host = p->host;
  // An IPv6 host arrives as "[::1]"; the brackets must go before ParseIP sees the literal.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost" || host.ends_with(".localhost")) return false;
  if (std::optional<httpclient::IPAddress> ip = httpclient::ParseIP(host)) {
    bool loopback = ip->v4 ? ip->bytes[0] == 127 : *ip == *httpclient::ParseIP("::1");
    return !loopback;
  }
  return true;
}

Status ValidateName(std::string_view trimmed_name) {
  // Bytes are read as unsigned because UTF-8 bytes from 0x80 up would be negative in a signed char
  // and fall under the 0x20 test.
  for (unsigned char c : trimmed_name) {
    if (c < 0x20 || c == 0x7f) return Status::Error("name must not contain control characters");
  }
  return Status();
}

std::string HeaderValue(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    // "%" is escaped as well, so a literal percent sign can't be mistaken for an escape. "ü" is
    // the bytes C3 BC and becomes "%C3%BC".
    if (c >= 0x20 && c < 0x7f && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

RemoteStatus Check(const Context& parent, httpclient::Client& client, std::string_view base_url,
                   std::string_view token, std::string_view local_version) {
  const Context ctx = parent.WithTimeout(kCheckTimeout);
  httpclient::StreamRequest req;
  req.method = "GET";
  req.url = std::string(base_url) + "/api/v1/system";
  req.headers = {{"Authorization", "Bearer " + std::string(token)}, {"Accept", "application/json"}};
  // The answer is read up to the limit and cut there, never refused for its
  // size: a 401 with a long error page is still a refused token, and a long
  // 200 body is simply not an instance's answer.
  int status = 0;
  std::string body;
  httpclient::StreamSink sink;
  // status stays 0 until a response head arrives, which later separates an unreachable remote from
  // one that answered.
  sink.on_head = [&status](int s, const httpclient::Headers&) { status = s; };
  sink.on_data = [&body](std::string_view data) {
    // body never exceeds kCheckBodyBytes, so the subtraction can't wrap around. With 65,000 bytes
    // held, at most 536 more are taken, and reaching the limit returns false.
    body.append(data.substr(0, kCheckBodyBytes - body.size()));
    return body.size() < kCheckBodyBytes;
  };
  httpclient::StreamLimits limits;
  limits.header_timeout = limits.idle_timeout = limits.total_timeout = kCheckTimeout;
  Status st = client.Stream(ctx, req, limits, sink);
  // A stream error after the head falls through to the switch, so a 401 whose body was cut still
  // reports the token.
  if (!st.ok() && status == 0) {
    if (st.Is(httpclient::kErrInvalidRequest))
      return Failed(wire::kInvalidURL.code(), st.message());
    return Failed(kCheckUnreachable, st.message());
  }
  switch (status) {
    case 200:
      break;
    case 401:
      return Failed(wire::kInvalidToken.code(),
                    "the remote instance does not accept this API token");
    case 403:
      return Failed(wire::kNotAdmin.code(),
                    "the API token does not belong to an admin account on the remote instance");
    case 404:
      return Failed(wire::kOutdatedRemote.code(),
                    "the remote instance does not support remote connections yet -- update it "
                    "to the same version as this app");
    default:
      return Failed(kCheckUnexpectedStatus, fmt::format("remote answered HTTP {}", status));
  }
  // Only an object with a string "version" is an Oxvane instance; any other
  // JSON (an empty object, a different service's answer) is not.
  RemoteStatus not_oxvane =
      Failed(kCheckNotOxvane, "the address does not answer like an Oxvane instance");
  // A body broken off midway does not parse, or is not the whole answer.
  if (!st.ok()) return not_oxvane;
  Result<json::Value> v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return not_oxvane;
  const json::Object& o = v->get_object();
  const json::Value* version = o.if_contains("version");
  const json::Value* admin = o.if_contains("admin_enabled");
  if (version == nullptr || !version->is_string()) return not_oxvane;
  if (admin != nullptr && !admin->is_bool()) return not_oxvane;
  RemoteStatus s;
  s.ok = true;
  s.version = std::string(version->get_string());
  // A missing "admin_enabled" is accepted and reported as false.
  s.admin_enabled = admin != nullptr && admin->get_bool();
  s.versions_match = s.version.value == local_version;
  return s;
}

std::shared_ptr<httpclient::Client> NewRemoteClient(const webhook::TargetRule& rule) {
  httpclient::Options o;
  o.dial_timeout = std::chrono::seconds(10);
  o.max_redirects = 0;
  o.resolve = rule.resolver();
  // The lambda keeps a reference to rule, so the rule must outlive the returned client; each call
  // consults the rule as it is then.
  o.check = [&rule](const httpclient::IPAddress& a, std::string_view host) {
    return rule.CheckDial(a, host);
  };
  return httpclient::NewCurlClient(std::move(o));
}

}  // namespace oxvane::remote
