#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oxvane::web {

// The Content-Security-Policy hash sources ("sha256-" and the standard base64
// of the digest, without the surrounding single quotes) of the inline scripts
// of the embedded index.html, in document order; empty when the page is
// missing. Computed afresh on each call: call it once at start.
std::vector<std::string> InlineScriptHashes();

// The same over a given page: after CR LF and lone CR become LF, every
// "<script>" ... "</script>" stretch (the bare tag only; a script element with
// attributes is not an inline script of the page) is hashed over the exact
// text between the tags. A script occurring twice gives two equal entries.
std::vector<std::string> InlineScriptHashes(std::string_view page);

}  // namespace oxvane::web
