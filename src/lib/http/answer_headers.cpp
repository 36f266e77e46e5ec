#include "lib/http/answer_headers.h"

#include <algorithm>
#include <array>

#include "lib/base/strings.h"

namespace oxvane::http {
namespace {

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

template <size_t N>
bool ListedFold(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return EqualFold(n, name); });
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
  if (ListedFold(kContent, name)) return true;
  if (EqualFold(name, "Location")) return status >= 300 && status <= 399;
  if (!HasPrefixFold(name, "X-")) return false;
  // X- headers that browsers or a proxy in front act on, and the server's own.
  static constexpr std::array<std::string_view, 6> kActedOn = {
      "X-Frame-Options",        "X-Content-Type-Options",
      "X-XSS-Protection",       "X-Permitted-Cross-Domain-Policies",
      "X-DNS-Prefetch-Control", "X-Download-Options"};
  if (ListedFold(kActedOn, name)) return false;
  // A proxy's internal redirects serve files the server never would.
  static constexpr std::array<std::string_view, 5> kActedOnPrefixes = {
      "X-Accel-", "X-Sendfile", "X-Lighttpd-", "X-LiteSpeed-", "X-Oxvane-"};
  return std::none_of(kActedOnPrefixes.begin(), kActedOnPrefixes.end(),
                      [&](std::string_view p) { return HasPrefixFold(name, p); });
}

bool IsDocumentType(std::string_view content_type) {
  std::string_view type = TrimSpace(content_type.substr(0, content_type.find(';')));
  static constexpr std::array<std::string_view, 5> kDocuments = {
      "text/html", "application/xhtml+xml", "image/svg+xml", "text/xml", "application/xml"};
  if (ListedFold(kDocuments, type)) return true;
  // Every XML type may carry XHTML or SVG with scripts.
  return type.size() > 4 && EqualFold(type.substr(type.size() - 4), "+xml");
}

}  // namespace oxvane::http
