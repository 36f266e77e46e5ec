/*
 * Parses untrusted HTML into a tree and writes a new string from it, so that only markup built
 * here from the allow-list tables reaches the output. SanitizeHtml first checks size and nesting
 * on the raw text, then parses, then walks the tree with its own stack. For each element the walk
 * drops the subtree, keeps the tag through WriteStartTag, or skips the tag and goes on with its
 * children. Attribute values pass a check chosen by their AttrKind, and text and values go through
 * AppendEscaped. The tables are constant after their first use, so concurrent calls share no
 * changing state.
 */
#include "lib/markdown/sanitize.h"

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <gumbo.h>

namespace oxvane::markdown {
namespace {

// The kind selects the check in WriteStartTag's switch. A value that fails its check costs the
// element that one attribute, not the element itself, except for an image left without a source.
enum class AttrKind {
  kText,           // any text
  kNumber,         // digits only
  kHref,           // a link target
  kSrc,            // an image source
  kAlign,          // left, right, center, justify
  kDir,            // ltr, rtl, auto
  kLanguageClass,  // "language-..." only
  kFlag,           // a boolean attribute: written without a value
};

using AttrMap = std::map<std::string_view, AttrKind>;

const AttrMap& GlobalAttrs() {
  static const AttrMap m = {
      {"title", AttrKind::kText}, {"lang", AttrKind::kText}, {"dir", AttrKind::kDir}};
  return m;
}

// The allowed elements and what each may carry beyond the global attributes.
const std::map<std::string_view, AttrMap>& AllowedElements() {
  // Built once, on first use, and never changed. The keys are views of string literals, so they
  // stay valid for the whole run, and SanitizeHtml can keep one on its stack for the end tag.
  static const std::map<std::string_view, AttrMap> m = {
      {"a", {{"href", AttrKind::kHref}}},
      {"abbr", {}},
      {"b", {}},
      {"bdi", {}},
      {"bdo", {}},
      {"blockquote", {{"cite", AttrKind::kHref}}},
      {"br", {}},
      {"caption", {}},
      {"cite", {}},
      {"code", {{"class", AttrKind::kLanguageClass}}},
      {"col", {{"span", AttrKind::kNumber}}},
      {"colgroup", {{"span", AttrKind::kNumber}}},
      {"dd", {}},
      {"del", {{"cite", AttrKind::kHref}, {"datetime", AttrKind::kText}}},
      {"details", {{"open", AttrKind::kFlag}}},
      {"dfn", {}},
      {"div", {}},
      {"dl", {}},
      {"dt", {}},
      {"em", {}},
      {"figcaption", {}},
      {"figure", {}},
      {"h1", {}},
      {"h2", {}},
      {"h3", {}},
      {"h4", {}},
      {"h5", {}},
      {"h6", {}},
      {"hr", {}},
      {"i", {}},
      {"img",
       {{"src", AttrKind::kSrc},
        {"alt", AttrKind::kText},
        {"width", AttrKind::kNumber},
        {"height", AttrKind::kNumber}}},
      {"input", {{"checked", AttrKind::kFlag}}},  // check boxes only, see below
      {"ins", {{"cite", AttrKind::kHref}, {"datetime", AttrKind::kText}}},
      {"kbd", {}},
      {"li", {{"value", AttrKind::kNumber}}},
      {"mark", {}},
      {"ol", {{"start", AttrKind::kNumber}, {"reversed", AttrKind::kFlag}}},
      {"p", {}},
      {"pre", {}},
      {"q", {{"cite", AttrKind::kHref}}},
      {"rp", {}},
      {"rt", {}},
      {"ruby", {}},
      {"s", {}},
      {"samp", {}},
      {"small", {}},
      {"span", {}},
      {"strike", {}},
      {"strong", {}},
      {"sub", {}},
      {"summary", {}},
      {"sup", {}},
      {"table", {}},
      {"tbody", {}},
      {"td",
       {{"colspan", AttrKind::kNumber},
        {"rowspan", AttrKind::kNumber},
        {"align", AttrKind::kAlign}}},
      {"tfoot", {}},
      {"th",
       {{"colspan", AttrKind::kNumber},
        {"rowspan", AttrKind::kNumber},
        {"align", AttrKind::kAlign},
        {"abbr", AttrKind::kText}}},
      {"thead", {}},
      {"time", {{"datetime", AttrKind::kText}}},
      {"tr", {}},
      {"tt", {}},
      {"u", {}},
      {"ul", {}},
      {"var", {}},
      {"wbr", {}},
  };
  return m;
}

// Elements removed together with everything inside them.
bool DropsContent(std::string_view tag) {
  // Names are lower case, as TagName returns them. Membership matters even for elements missing
  // from the allow list: without an entry here, such an element would be unwrapped and its script
  // or style text would show up in the page.
  static const std::set<std::string_view> kDrop = {
      "applet",   "audio",    "button",   "canvas",    "embed",  "frame",   "frameset",
      "head",     "iframe",   "link",     "math",      "meta",   "noembed", "noframes",
      "noscript", "object",   "option",   "plaintext", "script", "select",  "style",
      "svg",      "template", "textarea", "title",     "video",  "xmp",     "base"};
  return kDrop.count(tag) != 0;
}

// These elements get no end tag and their children are not visited. A void element newly added to
// AllowedElements must be added here too, or it would be written with an end tag.
bool IsVoid(std::string_view tag) {
  return tag == "br" || tag == "hr" || tag == "img" || tag == "input" || tag == "wbr" ||
         tag == "col";
}

// Expects decoded text, since every '&' is escaped: "&lt;" becomes "&amp;lt;" and is displayed as
// typed. Call it once per piece of text, because a second pass would escape the first one's
// output.
void AppendEscaped(std::string* out, std::string_view s, bool attr) {
  for (char c : s) {
    switch (c) {
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      case '"':
        // A double quote ends an attribute value but means nothing in text, so it is replaced only
        // when `attr` is set.
        if (attr) {
          out->append("&quot;");
        } else {
          out->push_back(c);
        }
        break;
      case '\0':
        break;
      default:
        out->push_back(c);
    }
  }
}

// The URL as a browser reads it for its scheme: without the white space and
// control characters it ignores or strips, lower-cased up to the colon.
std::string SchemeOf(std::string_view url) {
  std::string cleaned;
  // Reading bytes as unsigned keeps UTF-8 bytes, which are above 0x7F; as negative chars they
  // would fail the comparison and be lost.
  for (unsigned char c : url)
    if (c > 0x20 && c != 0x7F) cleaned.push_back(static_cast<char>(c));
  size_t colon = cleaned.find(':');
  if (colon == std::string::npos) return "";
  // A colon after the first '/', '?' or '#' belongs to the path, query or fragment. In "a/b:c" the
  // slash is at 1 and the colon at 3, so there is no scheme; in "Java Script:x/y" the colon comes
  // first and the result is "javascript".
  size_t stop = cleaned.find_first_of("/?#");
  if (stop != std::string::npos && stop < colon) return "";  // a relative path with a colon
  std::string scheme = cleaned.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The "?" matches no scheme the callers accept, so ":x" is refused, whereas an empty result
  // would make it pass as relative.
  return scheme.empty() ? std::string("?") : scheme;  // ":x" is not a relative URL
}

// An empty result from SchemeOf means a relative URL, which is accepted; this includes the empty
// string.
bool SafeHref(std::string_view url) {
  std::string scheme = SchemeOf(url);
  return scheme.empty() || scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool SafeSrc(std::string_view url) {
  // An empty source would load the page itself.
  if (url.find_first_not_of(" \t\n\r\f") == std::string_view::npos) return false;
  std::string scheme = SchemeOf(url);
  if (scheme.empty() || scheme == "http" || scheme == "https") return true;
  if (scheme != "data") return false;
  // The scheme alone does not tell an image from a document, so a data URL must also begin with
  // one of the listed types. Spaces and control characters up to 0x20 are removed and case is
  // folded for this comparison only; the caller writes the URL as it was given.
  std::string lower;
  for (unsigned char c : url)
    if (c > 0x20) lower.push_back(static_cast<char>(std::tolower(c)));
  for (std::string_view type : {"data:image/png;base64,", "data:image/gif;base64,",
                                "data:image/jpeg;base64,", "data:image/webp;base64,"}) {
    if (lower.compare(0, type.size(), type) == 0) return true;
  }
  return false;
}

bool AllDigits(std::string_view s) {
  // Nine digits give at most 999999999, which fits a 32-bit signed integer. Signs, spaces and
  // percentages are refused.
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An empty view stands for a tag the parser does not know; SanitizeHtml then skips both table
// lookups and keeps only the children.
std::string_view TagName(const GumboElement& e) {
  if (e.tag == GUMBO_TAG_UNKNOWN) return {};
  return gumbo_normalized_tagname(e.tag);
}

// Writes the start tag of an allowed element; false when the element is to
// be left out although allowed (an input that is no check box, an image
// without a usable source).
bool WriteStartTag(std::string* out, std::string_view tag, const GumboElement& e,
                   const AttrMap& own) {
  // Attributes are collected apart from `out`, so that returning false, even after several of them
  // were accepted, leaves nothing half-written in the output.
  std::string attrs;
  bool has_href = false;
  if (tag == "input") {
    const GumboAttribute* type = gumbo_get_attribute(&e.attributes, "type");
    // The type is not in the allow list and is therefore read here and written by hand. The
    // comparison is exact, and an input without a type is left out as well.
    if (!type || std::string_view(type->value) != "checkbox") return false;
    attrs += " type=\"checkbox\" disabled";
  }
  bool has_src = false;
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    std::string_view name = a->name, value = a->value;
    AttrKind kind;
    // The element's own attributes are looked up before the global ones, so an entry in
    // AllowedElements can give a global name a different kind.
    if (auto it = own.find(name); it != own.end()) {
      kind = it->second;
    } else if (auto g = GlobalAttrs().find(name); g != GlobalAttrs().end()) {
      kind = g->second;
    } else {
      continue;
    }
    switch (kind) {
      case AttrKind::kText:
        break;
      case AttrKind::kNumber:
        // Inside this switch `continue` goes on with the next attribute and so drops this one,
        // while `break` leads to the code below that writes it.
        if (!AllDigits(value)) continue;
        break;
      case AttrKind::kHref:
        if (!SafeHref(value)) continue;
        // The cite attribute shares this kind, so the name is checked before the element counts as
        // a link.
        if (name == "href") has_href = true;
        break;
      case AttrKind::kSrc:
        if (!SafeSrc(value)) continue;
        has_src = true;
        break;
      case AttrKind::kAlign:
        if (value != "left" && value != "right" && value != "center" && value != "justify")
          continue;
        break;
      case AttrKind::kDir:
        if (value != "ltr" && value != "rtl" && value != "auto") continue;
        break;
      case AttrKind::kLanguageClass: {
        // The prefix has 9 characters and the whole value at most 64, which leaves 1 to 55 for the
        // language. "language-c++" passes; "language-" alone and "language-a b" do not.
        if (value.compare(0, 9, "language-") != 0 || value.size() == 9 || value.size() > 64)
          continue;
        bool ok = true;
        for (char c : value.substr(9))
          ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
                      c == '+' || c == '#' || c == '.');
        if (!ok) continue;
        break;
      }
      case AttrKind::kFlag:
        // Only the name is written, whatever value the input gave, so nothing is left to check or
        // escape.
        attrs += ' ';
        attrs += name;
        continue;
    }
    attrs += ' ';
    attrs += name;
    attrs += "=\"";
    AppendEscaped(&attrs, value, true);
    attrs += '"';
  }
  // An image whose source was missing or refused is left out entirely, its alt text included.
  if (tag == "img" && !has_src) return false;
  if (tag == "a" && has_href) attrs += " rel=\"nofollow\"";
  out->push_back('<');
  out->append(tag);
  out->append(attrs);
  out->push_back('>');
  return true;
}

// An upper estimate of how deep the parsed tree nests. The parser's work per
// tag grows with the depth of open elements, so input nested thousands
// deep costs seconds to minutes; such input is refused before parsing.
// Elements that close themselves implicitly (paragraphs, list items, table
// cells, ...) and void elements are not counted; an end tag closes the
// innermost open element of its name.
bool NestsTooDeep(std::string_view html) {
  static const std::set<std::string_view> kFlat = {
      "area", "base",  "br",    "col",   "colgroup", "dd",    "dt",       "embed",
      "hr",   "img",   "input", "li",    "link",     "meta",  "optgroup", "option",
      "p",    "param", "rb",    "rp",    "rt",       "rtc",   "source",   "tbody",
      "td",   "tfoot", "th",    "thead", "tr",       "track", "wbr"};
  std::vector<std::string> open;
  size_t next_gt = html.find('>');  // kept, so that many "<" cost one scan
  for (size_t i = 0; i + 1 < html.size(); ++i) {
    if (html[i] != '<') continue;
    if (html.compare(i, 4, "<!--") == 0) {
      size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) return false;
      i = end + 2;
      continue;
    }
    bool closing = html[i + 1] == '/';
    size_t j = i + 1 + closing;
    if (j >= html.size() || !std::isalpha(static_cast<unsigned char>(html[j]))) continue;
    size_t k = j;
    while (k < html.size() && (std::isalnum(static_cast<unsigned char>(html[k])) || html[k] == '-'))
      ++k;
    std::string name(html.substr(j, k - j));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The cached position is searched again only once the scan has passed it. If it is npos, no
    // '>' follows anywhere, and that stays true for the rest of the input.
    if (next_gt != std::string_view::npos && next_gt < k) next_gt = html.find('>', k);
    size_t gt = next_gt;
    bool self_closing = gt != std::string_view::npos && gt > k && html[gt - 1] == '/';
    if (closing) {
      for (size_t d = open.size(); d > 0; --d) {
        if (open[d - 1] == name) {
          open.resize(d - 1);
          break;
        }
      }
    } else if (!self_closing && !kFlat.count(name)) {
      open.push_back(std::move(name));
      // Checked after the push, so 256 open elements are accepted and the 257th stops the scan.
      if (open.size() > kMaxSanitizeDepth) return true;
    }
    i = k - 1;
  }
  return false;
}

}  // namespace

std::string SanitizeHtml(std::string_view html) {
  std::string out;
  if (html.size() > kMaxSanitizeInput || NestsTooDeep(html)) {
    AppendEscaped(&out, html, false);
    return out;
  }
  GumboOptions options = kGumboDefaultOptions;
  // The parser treats the input as the content of a div, so the root it returns is only a wrapper;
  // the walk below starts with the root's children and never writes the root.
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  GumboOutput* g = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!g) {
    AppendEscaped(&out, html, false);
    return out;
  }
  out.reserve(html.size());

  // An explicit stack instead of recursion: nesting depth costs memory, not
  // call stack. A frame with `close` set writes that end tag when popped.
  struct Frame {
    // Points into the parser's tree, so frames are usable only until gumbo_destroy_output. Null
    // marks an end-tag frame.
    const GumboNode* node;
    std::string_view close;
  };
  std::vector<Frame> stack;
  const GumboVector& top = g->root->v.element.children;
  // Pushed last to first, because the stack pops the newest entry: the first child is then written
  // first, in document order.
  for (unsigned i = top.length; i > 0; --i)
    stack.push_back({static_cast<const GumboNode*>(top.data[i - 1]), {}});
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (!f.node) {
      out += "</";
      out += f.close;
      out += '>';
      continue;
    }
    const GumboNode* n = f.node;
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
        AppendEscaped(&out, n->v.text.text, false);
        continue;
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT:
        continue;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        break;
    }
    const GumboElement& e = n->v.element;
    // Skipping here pushes no children, so HTML elements nested inside an svg or math subtree
    // disappear with it.
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML || n->type == GUMBO_NODE_TEMPLATE) continue;
    std::string_view tag = TagName(e);
    if (!tag.empty() && DropsContent(tag)) continue;
    auto allowed = tag.empty() ? AllowedElements().end() : AllowedElements().find(tag);
    bool keep = allowed != AllowedElements().end() && WriteStartTag(&out, tag, e, allowed->second);
    // The end tag goes onto the stack before the children and is therefore popped after all of
    // them. For "<b>x</b>" the stack holds the end tag below the text, giving start tag, text, end
    // tag.
    if (keep && !IsVoid(tag)) stack.push_back({nullptr, allowed->first});
    if (keep && IsVoid(tag)) continue;
    // Also reached when the tag itself was not kept: the children then take its place in the
    // output.
    for (unsigned i = e.children.length; i > 0; --i)
      stack.push_back({static_cast<const GumboNode*>(e.children.data[i - 1]), {}});
  }
  // Frees the tree and the strings in it; by now everything needed has been copied into `out`.
  gumbo_destroy_output(&options, g);
  return out;
}

// Quotes are always escaped, so one function serves both text and attributes. An attribute value
// must stand in double quotes, as single quotes pass unchanged.
void AppendEscapedHtml(std::string* out, std::string_view text) { AppendEscaped(out, text, true); }

}  // namespace oxvane::markdown
