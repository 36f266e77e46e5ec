#pragma once

// Which headers an answer made by code the server runs for others (a custom
// endpoint's script, an endpoint module, a remote instance relayed) may
// carry, and which of its types a browser would run as a document.

#include <string_view>

namespace oxvane::http {

// Whether an answer of `status` may carry the header `name` (compared without
// regard to case): what describes its own content (Content-Type,
// Content-Disposition, Content-Language, Cache-Control, Expires, ETag,
// Last-Modified, Vary), Location on a redirect (3xx), and headers of its own
// named "X-...", except the X- headers that browsers or proxies act on
// (X-Frame-Options, X-Content-Type-Options, X-XSS-Protection,
// X-Permitted-Cross-Domain-Policies, X-DNS-Prefetch-Control,
// X-Download-Options, X-Accel-*, X-Sendfile*, X-Lighttpd-*, X-LiteSpeed-*)
// and this server's own X-Oxvane-*.
bool AnswerMayCarryHeader(std::string_view name, int status);

// Whether a Content-Type (parameters allowed, any case) names a type that a
// browser renders as an active document: HTML, XHTML, SVG, XML.
bool IsDocumentType(std::string_view content_type);

// The policy for such an answer that is not to act as the origin's own page:
// a sandbox without scripts, forms or same-origin rights, loading nothing.
inline constexpr std::string_view kSandboxPolicy = "default-src 'none'; sandbox";

}  // namespace oxvane::http
