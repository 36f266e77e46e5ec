/*
 * Checks SanitizeHtml alone and then the whole path from Markdown through cmark to sanitized HTML,
 * by comparing exact output. Two parameterized fixtures share the Case type: Sanitize rows go
 * straight to SanitizeHtml, Markdown rows go through ToSafeHtml. Each has one table of ordinary
 * input and one of hostile input. Plain tests beside them cover what a table row cannot show well:
 * NUL bytes, very deep or large input, and cmark's output before sanitizing.
 */
#include "lib/markdown/markdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace oxvane::markdown {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Case {
  std::string_view in;
  std::string_view want;
};
// Found by GoogleTest through ADL; without it a failing row would be shown as a dump of the
// struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.in; }

// Empty, but a type of its own, so that its tables run only through SanitizeHtml and not through
// the Markdown fixture's test.
class Sanitize : public ::testing::TestWithParam<Case> {};

TEST_P(Sanitize, Cleans) { EXPECT_EQ(SanitizeHtml(GetParam().in), GetParam().want); }

// Kept does not mean byte for byte the same. The output is that of a parsed tree: a table gains
// its tbody, an unclosed b is closed, and a checkbox has its attributes respelled. Links with an
// href gain rel="nofollow". An unknown tag goes but its text stays, and in text &, < and > are
// escaped while quotes are left as they are.
INSTANTIATE_TEST_SUITE_P(
    Kept, Sanitize,
    ::testing::Values(
        Case{"<p>Hello <b>bold</b> <em>x</em></p>", "<p>Hello <b>bold</b> <em>x</em></p>"},
        Case{"<a href=\"https://example.com/a?b=1&amp;c=2\" title=\"t\">x</a>",
             "<a href=\"https://example.com/a?b=1&amp;c=2\" title=\"t\" rel=\"nofollow\">x</a>"},
        Case{"<a href=\"/relative\">r</a><a href=\"#top\">f</a><a href=\"mailto:a@b.c\">m</a>",
             "<a href=\"/relative\" rel=\"nofollow\">r</a><a href=\"#top\" rel=\"nofollow\">f</a>"
             "<a href=\"mailto:a@b.c\" rel=\"nofollow\">m</a>"},
        Case{"<img src=\"https://x.example/i.png\" alt=\"a &quot;b&quot;\" width=\"10\">",
             "<img src=\"https://x.example/i.png\" alt=\"a &quot;b&quot;\" width=\"10\">"},
        Case{"<img src=\"data:image/png;base64,iVBORw0KGgo=\">",
             "<img src=\"data:image/png;base64,iVBORw0KGgo=\">"},
        Case{"<table><tr><td align=\"center\" colspan=\"2\">c</td></tr></table>",
             "<table><tbody><tr><td align=\"center\" colspan=\"2\">c</td></tr></tbody></table>"},
        Case{"<pre><code class=\"language-c++\">a &lt; b</code></pre>",
             "<pre><code class=\"language-c++\">a &lt; b</code></pre>"},
        Case{"<ul><li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li></ul>",
             "<ul><li><input type=\"checkbox\" disabled checked> done</li></ul>"},
        Case{"<p>unclosed <b>bold", "<p>unclosed <b>bold</b></p>"},
        Case{"a & b < c > d \"q\"", "a &amp; b &lt; c &gt; d \"q\""},
        Case{"<custom-tag>text stays</custom-tag><font color=red>f</font>", "text staysf"},
        Case{"<details open><summary>s</summary>d</details>",
             "<details open><summary>s</summary>d</details>"}));

// Script, style, svg, math, iframe and form go together with their content, whereas a td outside a
// table loses only its tag. A link with a refused URL stays without href, but an image is dropped
// whole. Schemes are judged after entities are decoded: &#106; is j, and a tab or line feed inside
// the word does not hide it. In x/y:z the colon follows a slash, so it is a relative path. In the
// last row the first < is text, the script element vanishes with its content, and /script> is left
// as text.
INSTANTIATE_TEST_SUITE_P(
    Hostile, Sanitize,
    ::testing::Values(
        Case{"<script>alert(1)</script>ok", "ok"},
        Case{"<SCRIPT SRC=//evil/x.js></SCRIPT>ok", "ok"},
        Case{"<style>body{display:none}</style><p style=\"color:red\">p</p>", "<p>p</p>"},
        Case{"<img src=x onerror=\"alert(1)\">", "<img src=\"x\">"},
        Case{"<img src=\"javascript:alert(1)\">", ""},
        Case{"<p onclick=\"x()\" onmouseover=x class=c id=i>t</p>", "<p>t</p>"},
        Case{"<a href=\"javascript:alert(1)\">j</a>", "<a>j</a>"},
        Case{"<a href=\" JaVa&#x09;ScRiPt:alert(1)\">j</a>", "<a>j</a>"},
        Case{"<a href=\"&#106;avascript:alert(1)\">j</a>", "<a>j</a>"},
        Case{"<a href=\"java\nscript:alert(1)\">j</a>", "<a>j</a>"},
        Case{"<a href=\"vbscript:msgbox\">v</a>", "<a>v</a>"},
        Case{"<a href=\"data:text/html;base64,PHNjcmlwdD4=\">d</a>", "<a>d</a>"},
        Case{"<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">", ""},
        Case{"<a href=\":x\">c</a>", "<a>c</a>"},
        Case{"<a href=\"x/y:z\">rel</a>", "<a href=\"x/y:z\" rel=\"nofollow\">rel</a>"},
        Case{"<a href=\"https://ok\" target=\"_blank\" rel=\"opener\">t</a>",
             "<a href=\"https://ok\" rel=\"nofollow\">t</a>"},
        Case{"<svg><script>alert(1)</script><a xlink:href=\"javascript:x\">s</a></svg>ok", "ok"},
        Case{"<math><mi xlink:href=\"javascript:x\">m</mi></math>ok", "ok"},
        Case{"<iframe src=\"https://evil\"></iframe><object data=x></object>ok", "ok"},
        Case{"<form action=x><input type=text value=v><button>b</button></form>f", "f"},
        Case{"<input type=\"checkbox\" onclick=\"x()\">", "<input type=\"checkbox\" disabled>"},
        Case{"<!-- comment --><p>x</p><!-- raw HTML omitted -->", "<p>x</p>"},
        Case{"<p title=\"&quot;><script>alert(1)</script>\">t</p>",
             "<p title=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">t</p>"},
        Case{"<td colspan=\"2 onclick=x\">c</td><p dir=\"evil\">d</p>", "c<p>d</p>"},
        Case{"<code class=\"language-x\\\" onclick\">c</code>", "<code>c</code>"},
        Case{"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>", ""},
        Case{"<template><script>x</script></template>t", "t"},
        Case{"<textarea><script>x</script></textarea>t", "t"},
        Case{"<base href=\"https://evil/\"><link rel=stylesheet href=x><meta http-equiv=refresh>t",
             "t"},
        Case{"<<script>script>alert(1)<</script>/script>", "&lt;/script&gt;"}));

TEST(Sanitize, NulBytesNeverReachTheOutput) {
  // The explicit length keeps the embedded NULs, where a C string would end at the first. The
  // literal has 19 characters, so 20 takes in its terminator as a third NUL, at the very end.
  std::string out = SanitizeHtml(std::string("a\0b<p t=\"x\0y\">c</p>", 20));
  EXPECT_EQ(out.find('\0'), std::string::npos);
  EXPECT_THAT(out, HasSubstr("c</p>"));
}

TEST(Sanitize, DeepNestingAndLargeInputsStayBounded) {
  // Nesting the parser would need minutes for comes back as escaped text.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "<script>x";
  std::string out = SanitizeHtml(deep);
  // The escaped form of one <div> is 4 + 3 + 4 = 11 characters.
  EXPECT_EQ(out.substr(0, 11), "&lt;div&gt;");
  EXPECT_THAT(out, Not(HasSubstr("<")));
  // End tags that close nothing do not hide the depth.
  std::string sneaky;
  // A counter that went down at every end tag would stay near one here, while the real nesting
  // reaches 100000.
  for (int i = 0; i < 100000; ++i) sneaky += "<div></span>";
  EXPECT_THAT(SanitizeHtml(sneaky), Not(HasSubstr("<")));
  // Deep but within the limit, and long flat runs of self-closing elements, parse.
  std::string ok;
  for (int i = 0; i < 200; ++i) ok += "<div>";
  // A new li closes the one before it, so these do not nest. Counting every start tag as a level
  // would give 200 + 60000 and wrongly refuse the input.
  for (int i = 0; i < 20000; ++i) ok += "<li>a<p>b<td>";
  EXPECT_EQ(SanitizeHtml(ok).substr(0, 10), "<div><div>");

  // Many "<" without any ">" are scanned once, not once per "<".
  std::string open_tags;
  for (int i = 0; i < 1000000; ++i) open_tags += "<a";
  // Only time can show a regression here: looking for ">" afresh from each of the million "<"
  // would take about 10^12 steps.
  EXPECT_FALSE(SanitizeHtml(open_tags).empty());

  std::string huge(kMaxSanitizeInput + 1, '<');
  std::string escaped = SanitizeHtml(huge);
  // Each "<" becomes the four bytes of &lt;, and no paragraph is put around the text, unlike in
  // ToSafeHtml.
  EXPECT_EQ(escaped.size(), huge.size() * 4);
  EXPECT_EQ(escaped.substr(0, 8), "&lt;&lt;");
}

class Markdown : public ::testing::TestWithParam<Case> {};

TEST_P(Markdown, ConvertsToSafeHtml) { EXPECT_EQ(ToSafeHtml(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Gfm, Markdown,
    ::testing::Values(
        Case{"# Title\n\n*em* **strong** `code`",
             "<h1>Title</h1>\n<p><em>em</em> <strong>strong</strong> <code>code</code></p>\n"},
        Case{"line one\nline two", "<p>line one<br>\nline two</p>\n"},
        Case{"~~gone~~", "<p><del>gone</del></p>\n"},
        Case{"www.example.com",
             "<p><a href=\"http://www.example.com\" rel=\"nofollow\">www.example.com</a></p>\n"},
        Case{"- [x] done\n- [ ] open",
             "<ul>\n<li><input type=\"checkbox\" disabled checked> done</li>\n"
             "<li><input type=\"checkbox\" disabled> open</li>\n</ul>\n"},
        Case{"| a | b |\n|:-:|---|\n| 1 | 2 |",
             "<table>\n<thead>\n<tr>\n<th align=\"center\">a</th>\n<th>b</th>\n</tr>\n</thead>\n"
             "<tbody>\n<tr>\n<td align=\"center\">1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n"},
        Case{"```go\nx := 1 < 2\n```",
             "<pre><code class=\"language-go\">x := 1 &lt; 2\n</code></pre>\n"},
        Case{"![img](https://x.example/i.png \"t\")",
             "<p><img src=\"https://x.example/i.png\" alt=\"img\" title=\"t\"></p>\n"}));

// Results differ from the sanitizer's own table because cmark acts first. It empties a refused
// link target, so the link keeps href="", and an image left without a source is then dropped,
// leaving an empty paragraph. Raw tags become comments that the sanitizer removes, so "bold"
// survives without its b. In the last row a "<" cannot stand inside an autolink, so the bare URL
// is linked only up to it, <x> goes as raw HTML and the outer brackets stay as text.
INSTANTIATE_TEST_SUITE_P(
    Hostile, Markdown,
    ::testing::Values(
        Case{"<script>alert(1)</script>\n\nparagraph", "\n<p>paragraph</p>\n"},
        Case{"text <b onclick=x>bold</b> <img src=x onerror=alert(1)>", "<p>text bold </p>\n"},
        Case{"[js](javascript:alert(1)) [v](VBScript:x) [d](data:text/html,x)",
             "<p><a href=\"\" rel=\"nofollow\">js</a> <a href=\"\" rel=\"nofollow\">v</a> "
             "<a href=\"\" rel=\"nofollow\">d</a></p>\n"},
        Case{"[ok](https://example.com \"a\\\"b\")",
             "<p><a href=\"https://example.com\" title=\"a&quot;b\" rel=\"nofollow\">ok</a></p>\n"},
        Case{"![x](javascript:alert(1))", "<p></p>\n"},
        Case{"<https://example.com/?q=<x>>",
             "<p>&lt;<a href=\"https://example.com/?q=\" "
             "rel=\"nofollow\">https://example.com/?q=</a>"
             "&gt;</p>\n"}));

// Reads cmark's output directly, since the sanitizer removes these comments. Each tag is replaced
// on its own and the text between them stays.
TEST(Markdown, CmarkLeavesRawHtmlOut) {
  EXPECT_EQ(ToRawHtml("<b>x</b>"), "<p><!-- raw HTML omitted -->x<!-- raw HTML omitted --></p>\n");
}

TEST(Markdown, HugeAndDeepInputsStayBounded) {
  // Well below kMaxMarkdownInput, so this does go through cmark; it is the sanitizer's depth limit
  // that turns the result into escaped text.
  std::string quotes(200000, '>');
  quotes += " deep";
  EXPECT_THAT(ToSafeHtml(quotes), HasSubstr("&lt;blockquote&gt;"));
  std::string fine(100, '>');
  fine += " fine";
  EXPECT_THAT(ToSafeHtml(fine), HasSubstr("<blockquote>\n<p>fine</p>"));
  std::string huge(kMaxMarkdownInput + 1, '*');
  // One character that needs escaping shows that the oversized text is escaped and not just
  // wrapped.
  huge[0] = '<';
  std::string out = ToSafeHtml(huge);
  EXPECT_EQ(out.substr(0, 8), "<p>&lt;*");
  // Three for <p>, three more because "<" grows from one byte to four, and five for </p> with its
  // line feed.
  EXPECT_EQ(out.size(), huge.size() + 3 + 3 + 5);
}

}  // namespace
}  // namespace oxvane::markdown
