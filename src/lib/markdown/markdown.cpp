/*
 * Converts Markdown to HTML with cmark-gfm and hands the result to SanitizeHtml. ToSafeHtml checks
 * the size first, so oversized text reaches neither cmark nor the sanitizer. ToRawHtml makes its
 * own parser and document tree for each call; only the extension registry is shared.
 */
#include "lib/markdown/markdown.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

namespace oxvane::markdown {
namespace {

// No CMARK_OPT_UNSAFE: raw HTML and javascript:/vbscript:/file: links are
// left out by cmark already; the sanitizer is the second wall.
constexpr int kOptions = CMARK_OPT_HARDBREAKS | CMARK_OPT_VALIDATE_UTF8;

// Has to run before extensions are looked up by name; call_once makes concurrent first callers
// wait until registration is done.
void EnsureExtensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
// Freeing the root releases the whole tree below it.
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

std::string EscapedParagraph(std::string_view text) {
  std::string out = "<p>";
  AppendEscapedHtml(&out, text);
  out += "</p>\n";
  return out;
}

}  // namespace

std::string ToRawHtml(std::string_view markdown) {
  EnsureExtensions();
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(kOptions));
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    // An unknown name gives null and is skipped, so its syntax then stays ordinary text.
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (ext) cmark_parser_attach_syntax_extension(parser.get(), ext);
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  // The extension list belongs to the parser, which must therefore outlive rendering. The returned
  // buffer is the caller's to free.
  char* html =
      cmark_render_html(doc.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out(html ? html : "");
  std::free(html);
  return out;
}

std::string ToSafeHtml(std::string_view markdown) {
  // The limit is inclusive: 1048576 bytes are still converted, one more is not.
  if (markdown.size() > kMaxMarkdownInput) return EscapedParagraph(markdown);
  return SanitizeHtml(ToRawHtml(markdown));
}

}  // namespace oxvane::markdown
