/*
 * Renders a template with the values of one record. Each record key becomes an identifier in the
 * context, and Markdown text is converted to HTML before the template sees it. CheckTemplateSource
 * uses the same parser as RenderHTML, so a source that it accepts also gets past the parse step
 * there.
 */
#include "documents/template_html.h"

#include <algorithm>
#include <vector>

#include <boost/json/object.hpp>

#include "documents/identifier.h"
#include "lib/markdown/markdown.h"
#include "lib/templ/templ.h"

namespace oxvane::documents {

std::string RenderMarkdownToSafeHTML(std::string_view markdown) {
  return markdown::ToSafeHtml(markdown);
}

Status CheckTemplateSource(std::string_view source) {
  return templ::Template::Parse(source).status();
}

Result<std::string> RenderHTML(std::string_view source, const records::Record& record,
                               const std::set<std::string, std::less<>>& markdown_names) {
  Result<templ::Template> tpl = templ::Template::Parse(source);
  if (!tpl.ok()) return tpl.status().Wrap("parse template");
  boost::json::object context;
  templ::RenderOptions options;
  // Record keys in ascending order: of two keys with the same identifier the
  // later one wins, the same one every time.
  std::vector<std::string_view> keys;
  keys.reserve(record.size());
  for (const auto& kv : record) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  for (std::string_view key : keys) {
    const boost::json::value& value = record.at(key);
    std::string ident = SanitizeIdentifier(key);
    // A Markdown column whose value is not a string, such as null, is passed on unchanged and
    // unmarked.
    if (markdown_names.contains(std::string_view(key)) && value.is_string()) {
      context[ident] = RenderMarkdownToSafeHTML(value.as_string());
      options.safe_keys.insert(ident);
    } else {
      context[ident] = value;
      // An earlier Markdown key may have marked the same identifier; without the erase, this
      // unconverted value would inherit the mark.
      options.safe_keys.erase(ident);
    }
  }
  Result<std::string> html = tpl->Render(context, options);
  if (!html.ok()) return html.status().Wrap("render template");
  return html;
}

}  // namespace oxvane::documents
