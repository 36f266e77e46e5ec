#pragma once

// Between HTTP and a custom endpoint's script: the `request` object a script
// sees and the answer made from its `response` object or result.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "lib/http/answer_headers.h"
#include "lib/http/http.h"
#include "scripting/registry.h"

namespace oxvane::scripting {

// "content-type" -> "Content-Type": the first letter and each letter after "-"
// in upper case, the others in lower case; a name with a byte outside the
// token characters comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Every query parameter of a raw query string with its first value (decoded;
// "" for a parameter without value); pairs that do not decode are skipped.
boost::json::object FirstQueryValues(std::string_view raw_query);

// {method, path, params, query (first value per name), headers (canonical
// names, first value), body}. The body: at most `max_body` bytes read; empty or
// unreadable gives null, JSON its value, anything else the text.
boost::json::value ScriptRequest(http::Request& req, std::string path,
                                 const std::map<std::string, std::string>& params, size_t max_body);

// Whether a script may set this header on an answer of `status`: a name
// http::AnswerMayCarryHeader allows (everything else, such as the security
// headers of the outer chain, cookies, CORS, which follows the settings, a
// service worker's scope, Refresh, Link, framing and hop-by-hop headers, is
// dropped), a token name and a value free of line breaks and NUL.
// Endpoint modules answer under the same rule.
bool ScriptMaySetHeader(std::string_view canonical_name, std::string_view value, int status);

// The policy put on a script's or module's answer that a browser would run
// as a document (HTML, XHTML, SVG, XML): a sandbox without scripts, forms or
// same-origin rights, loading nothing, so that an endpoint cannot act as the
// origin (install a service worker, read the session's pages).
inline constexpr std::string_view kScriptDocumentPolicy = http::kSandboxPolicy;

// Adds kScriptDocumentPolicy as a further Content-Security-Policy (the outer
// chain's stays; a browser enforces both) when the answer's Content-Type is
// a document type (http::IsDocumentType). Call once the Content-Type is set.
void SandboxDocumentAnswer(http::ResponseWriter& w);

// Whether a script or module may answer with this status: a final one,
// 200..599 (an informational 1xx would leave the client waiting for the real
// answer, or switch the connection's protocol).
bool ScriptMayAnswerStatus(int64_t status);

// The answer of a successful run: headers the script may set; a status the
// script may not answer with gives 500 "script_error"; json: WriteJSON; send:
// the text as "text/plain; charset=utf-8" unless the script named a type;
// else the result as JSON, or the status alone.
void WriteScriptAnswer(http::ResponseWriter& w, const RunOutcome& out);

}  // namespace oxvane::scripting
