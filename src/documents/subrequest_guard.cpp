#include "documents/subrequest_guard.h"

#include <utility>

#include "lib/base/strings.h"
#include "lib/httpclient/client.h"

namespace oxvane::documents {
namespace {

std::string SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  return ToLower(url.substr(0, colon));
}

// Answer headers that describe the transfer rather than the resource; the
// browser gets the body whole and decoded.
bool IsTransferHeader(std::string_view name) {
  for (std::string_view h : {"content-length", "transfer-encoding", "content-encoding",
                             "connection", "keep-alive", "set-cookie"}) {
    if (EqualFold(name, h)) return true;
  }
  return false;
}

// Request headers the page may pass on; cookies and credentials never exist
// in a rendered page, and the rest is the client's own.
bool IsForwardedHeader(std::string_view name) {
  for (std::string_view h : {"accept", "accept-language", "user-agent", "content-type"}) {
    if (EqualFold(name, h)) return true;
  }
  return false;
}

}  // namespace

SubrequestGuard::SubrequestGuard()
    : SubrequestGuard(webhook::TargetRule([] { return false; }), Limits{}) {}

SubrequestGuard::SubrequestGuard(webhook::TargetRule rule, Limits limits)
    : rule_(std::move(rule)), limits_(limits) {}

cdp::Decision SubrequestGuard::Decide(const Context& ctx, const cdp::PausedRequest& r) const {
  std::string scheme = SchemeOf(r.url);
  if (scheme == "data" || scheme == "blob" || scheme == "about") return cdp::Decision::Continue();
  if (scheme != "http" && scheme != "https") return cdp::Decision::Fail("AccessDenied");
  Result<std::string> host = webhook::TargetURLHost(r.url);
  if (!host.ok()) return cdp::Decision::Fail("Failed");
  Result<std::vector<httpclient::IPAddress>> addrs = rule_.resolver()(ctx, *host);
  if (!addrs.ok() || addrs->empty()) return cdp::Decision::Fail("NameNotResolved");
  for (const httpclient::IPAddress& a : *addrs) {
    if (rule_.Refusal(a)) return cdp::Decision::Fail("AccessDenied");
  }

  httpclient::Options opts;
  opts.total_timeout = limits_.timeout;
  opts.max_redirects = limits_.max_redirects;
  opts.max_body_bytes = limits_.max_body_bytes;
  // The first hop dials exactly the addresses checked above; a redirect to
  // another host is resolved and checked on its own.
  opts.resolve = [first = *host, checked = *addrs, &rule = rule_](
                     const Context& c,
                     std::string_view h) -> Result<std::vector<httpclient::IPAddress>> {
    if (h == first) return checked;
    return rule.resolver()(c, h);
  };
  opts.check = [&rule = rule_](const httpclient::IPAddress& a, std::string_view h) {
    return rule.CheckDial(a, h);
  };
  std::shared_ptr<httpclient::Client> client = httpclient::NewCurlClient(std::move(opts));
  httpclient::Request req;
  req.method = r.method.empty() ? "GET" : r.method;
  req.url = r.url;
  req.body = r.body;
  for (const auto& [k, v] : r.headers) {
    if (IsForwardedHeader(k)) req.headers.emplace_back(k, v);
  }
  Result<httpclient::Response> resp = client->Do(ctx, req);
  if (!resp.ok()) return cdp::Decision::Fail("Failed");
  cdp::Decision d;
  d.kind = cdp::Decision::Kind::kFulfill;
  d.status = resp->status;
  for (auto& [k, v] : resp->headers) {
    if (!IsTransferHeader(k)) d.headers.emplace_back(k, v);
  }
  d.body = std::move(resp->body);
  return d;
}

}  // namespace oxvane::documents
