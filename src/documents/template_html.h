#pragma once

// Filling a document template with one record: every record key is reachable
// under its template identifier (SanitizeIdentifier), the values of Markdown
// columns as sanitized HTML printed unescaped, every other value as it is
// (printed escaped). The language is the Django-style one of lib/templ with
// automatic escaping on and no tag that reaches a file or another template.

#include <set>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "records/record.h"

namespace oxvane::documents {

// Markdown (GFM, hard line breaks, raw HTML omitted) as sanitized HTML.
std::string RenderMarkdownToSafeHTML(std::string_view markdown);

// OK when `source` parses as a document template, else the engine's parse
// error, which names the line ("line N: ..."). Saving checks this, so a stored
// template always renders.
Status CheckTemplateSource(std::string_view source);

// Errors: "parse template: ...", "render template: ..." with the engine's message.
Result<std::string> RenderHTML(std::string_view source, const records::Record& record,
                               const std::set<std::string, std::less<>>& markdown_names);

}  // namespace oxvane::documents
