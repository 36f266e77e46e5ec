#include "lib/http/answer_headers.h"

#include <array>

#include "lib/base/strings.h"

namespace oxvane::http {
namespace {

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// Anything not named here acts beyond the answer's own content (a service
// worker's scope over the origin, Refresh, Link preloads, cookies, CORS, the
// security headers) or frames it.
bool AnswerMayCarryHeader(std::string_view name, int status) {
  static constexpr std::array<std::string_view, 8> kContent = {
      "Content-Type",     "Content-Disposition",
      "Content-Language", "Cache-Control",
      "Expires",          "ETag",
      "Last-Modified",    "Vary"};
  for (std::string_view a : kContent) {
    if (EqualFold(name, a)) return true;
  }
  if (EqualFold(name, "Location")) return status >= 300 && status <= 399;
  if (!HasPrefixFold(name, "X-")) return false;
  // X- headers that browsers or a proxy in front act on, and the server's own.
  static constexpr std::array<std::string_view, 6> kActedOn = {
      "X-Frame-Options",        "X-Content-Type-Options",
      "X-XSS-Protection",       "X-Permitted-Cross-Domain-Policies",
      "X-DNS-Prefetch-Control", "X-Download-Options"};
  for (std::string_view r : kActedOn) {
    if (EqualFold(name, r)) return false;
  }
  // A proxy's internal redirects serve files the server never would.
  static constexpr std::array<std::string_view, 5> kActedOnPrefixes = {
      "X-Accel-", "X-Sendfile", "X-Lighttpd-", "X-LiteSpeed-", "X-Oxvane-"};
  for (std::string_view p : kActedOnPrefixes) {
    if (HasPrefixFold(name, p)) return false;
  }
  return true;
}

bool IsDocumentType(std::string_view content_type) {
  std::string_view type = TrimSpace(content_type.substr(0, content_type.find(';')));
  static constexpr std::array<std::string_view, 5> kDocuments = {
      "text/html", "application/xhtml+xml", "image/svg+xml", "text/xml", "application/xml"};
  for (std::string_view d : kDocuments) {
    if (EqualFold(type, d)) return true;
  }
  // Every XML type may carry XHTML or SVG with scripts.
  return type.size() > 4 && EqualFold(type.substr(type.size() - 4), "+xml");
}

}  // namespace oxvane::http
