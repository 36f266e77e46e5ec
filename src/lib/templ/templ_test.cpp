/*
 * Checks the template engine from the outside, through Template::Parse and Render, by comparing
 * the rendered text or looking for a part of the error message. The work is table-driven: each row
 * of a table goes to the one TEST_P body of its fixture, RenderTable for exact output, ParseErrors
 * for templates refused when parsing, RenderLimits for templates that parse but must fail when
 * rendered. The RenderTable rows share the context kContext, a fixed clock and one safe key, so a
 * change to any of these can alter the expected text of many rows. The plain TEST cases at the end
 * cover what a table cannot hold: limits set per call, generated sources, the real clock, reuse of
 * a template and random choice.
 */
#include "lib/templ/templ.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lib/base/time.h"
#include "lib/json/json.h"

namespace oxvane::templ {
namespace {

using ::testing::HasSubstr;

// The context every case renders with.
constexpr std::string_view kContext = R"({
  "name": "Ada <Lovelace>",
  "empty": "",
  "nothing": null,
  "zero": 0,
  "n": 7,
  "f": 34.23234,
  "whole": 34.0,
  "big": 18446744073709551615,
  "price": "12.50",
  "yes": true,
  "no": false,
  "list": [1, 2, 3],
  "words": ["a", "b<", "c"],
  "nested": [[1, "x"], [2, "y"]],
  "rows": [{"k": "a", "v": 1}, {"k": "a", "v": 2}, {"k": "b", "v": 3}],
  "obj": {"b": 2, "a": 1, "items": "own key"},
  "user": {"first": "Grace", "tags": ["x", "y"]},
  "html": "<p>Hi <b>there</b> you</p>",
  "text": "Joel is a slug",
  "multi": "line one\nline two\n\npara two",
  "when": "2026-03-05T14:07:09Z",
  "when_off": "2026-03-05T14:07:09.5+01:30",
  "day": "2024-02-29",
  "clock": "09:05:00",
  "midnight": "2026-01-01T00:00:00Z",
  "url_text": "see www.example.com, https://ex.org/a?b=1&c=2 or mail joe@example.org.",
  "md": "<em>trusted</em>",
  "evil": "<script>x</script> http://a.example/",
  "huge": 1e16, "small": 0.0001, "tiny": 0.00001
})";

// One row of a render table: a template and the exact text it must give with kContext. Both
// members are views that own nothing; the rows point them at string literals, which live as long
// as the program, so the rows can be copied freely. A row made from a temporary std::string would
// dangle.
struct Case {
  std::string_view tmpl;
  std::string_view want;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Case. It makes the test listing and failure messages show the template rather than a dump of
// the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.tmpl; }

// The fixture has no state of its own. Several tables are instantiated on it, and their prefixes
// (Variables, Escaping and so on) must differ, because they form the test names and allow a run to
// be filtered to one table.
class RenderTable : public ::testing::TestWithParam<Case> {};

// Every row parses its template and the context afresh, so rows do not depend on each other or on
// their order.
TEST_P(RenderTable, Renders) {
  const Case& c = GetParam();
  auto t = Template::Parse(c.tmpl);
  // ASSERT rather than EXPECT, since the lines below dereference the result; a failed parse has to
  // end the case here with the template and the error message.
  ASSERT_TRUE(t.ok()) << c.tmpl << ": " << t.status().message();
  auto ctx = json::Parse(kContext);
  ASSERT_TRUE(ctx.ok());
  RenderOptions opt;
  // A fixed time makes the rows with the now tag repeatable: "jS F" must give "16th December"
  // whatever day the test runs. Changing it means changing the expected text of those rows in the
  // Tags and Dates tables.
  opt.now = *ParseRFC3339("2026-12-16T05:30:00Z");
  // The key vouches for the value as it stands in the context, not for what filters make of it: {{
  // md }} prints its tags raw, while {{ md|upper }} is expected escaped.
  opt.safe_keys.insert("md");
  auto out = t->Render(*ctx, opt);
  ASSERT_TRUE(out.ok()) << c.tmpl << ": " << out.status().message();
  EXPECT_EQ(*out, c.want) << c.tmpl;
}

// Covers lookup, printing of each kind of value, and arithmetic. Missing names, null and an index
// past the end (list.9) print nothing instead of failing. A double with a whole value keeps its
// ".0", and big is 2^64 - 1, which fits only an unsigned 64-bit integer. Division gives a fraction
// (7 / 2 is 3.5), and the remainder takes the sign of the divisor: -7 is -3 * 3 + 2, so -7 % 3 is
// 2, where C++ would give -1.
INSTANTIATE_TEST_SUITE_P(
    Variables, RenderTable,
    ::testing::Values(
        Case{"plain text", "plain text"}, Case{"{{ name }}", "Ada &lt;Lovelace&gt;"},
        Case{"{{ missing }}|{{ nothing }}|{{ missing.deeper.still }}", "||"},
        Case{"{{ n }} {{ f }} {{ whole }} {{ big }} {{ yes }} {{ no }}",
             "7 34.23234 34.0 18446744073709551615 True False"},
        Case{"{{ user.first }} {{ user.tags.1 }} {{ list.0 }} {{ name.0 }} {{ list.9 }}",
             "Grace y 1 A "},
        // Parts of a text a filter built outlive the expression that built it.
        Case{"{{ (name|upper).1 }}{% for c in name|lower|slice:\":3\" %}[{{ c }}]{% endfor %}",
             "D[a][d][a]"},
        Case{"{{ obj.items }}", "own key"},  // a key wins over the dict method
        Case{"{{ list }}", "[1,2,3]"},
        // The author's own literals are not escaped.
        Case{"{{ \"it's\" }} {{ 'say \"<hi>\"' }}", "it's say \"<hi>\""},
        Case{"{{ 1.5 }} {{ -3 }} {{ -n }} {{ -f }}", "1.5 -3 -7 -34.23234"},
        Case{"{{ n + 3 }} {{ n - 10 }} {{ n * 2 }} {{ n / 2 }} {{ n % 4 }} {{ -7 % 3 }}",
             "10 -3 14 3.5 3 2"},
        Case{"{{ \"a\" + \"b\" }} {{ (n + 1) * 2 }}", "ab 16"},
        Case{"{{ nothing or \"n/a\" }} {{ n and \"set\" }}", "n/a set"},
        Case{"{{ md }} {{ md|upper }}", "<em>trusted</em> &lt;EM&gt;TRUSTED&lt;/EM&gt;"},
        Case{"a{# a comment {{ x }} #}b", "ab"}));

// Covers when a text counts as safe and which filters keep that. Escaping twice (name|e|e) must
// not double the entities. After safe, lower keeps the mark, but cut loses it even when it removes
// nothing, so its result is escaped again. In join the separator is a literal of the template and
// stays raw, while the items are escaped one by one: "b<" becomes "b&lt;" between two raw <br>. An
// inner autoescape block overrides the outer one until it ends.
INSTANTIATE_TEST_SUITE_P(
    Escaping, RenderTable,
    ::testing::Values(
        Case{"{{ name|safe }}", "Ada <Lovelace>"},
        Case{"{{ name|escape }} {{ name|e|e }}", "Ada &lt;Lovelace&gt; Ada &lt;Lovelace&gt;"},
        Case{"{% autoescape off %}{{ name }}{% autoescape on %}{{ name }}{% endautoescape %}"
             "{% endautoescape %}",
             "Ada <Lovelace>Ada &lt;Lovelace&gt;"},
        Case{"{% autoescape off %}{{ name|escape }}{% endautoescape %}", "Ada &lt;Lovelace&gt;"},
        Case{"{{ html|lower }}", "&lt;p&gt;hi &lt;b&gt;there&lt;/b&gt; you&lt;/p&gt;"},
        Case{"{{ html|safe|lower }}", "<p>hi <b>there</b> you</p>"},
        Case{"{{ html|safe|cut:\"x\" }}", "&lt;p&gt;Hi &lt;b&gt;there&lt;/b&gt; you&lt;/p&gt;"},
        Case{"{{ words|join:\"<br>\" }}", "a<br>b&lt;<br>c"},
        Case{"{% autoescape off %}{{ words|join:\"<br>\" }}{% endautoescape %}", "a<br>b<<br>c"},
        Case{"{{ \"</script>\"|escapejs }}", "\\u003C/script\\u003E"},
        Case{"{{ \"a'b\\\"c\"|addslashes }} {{ name|addslashes }}",
             "a\\'b\\\"c Ada &lt;Lovelace&gt;"}));

// Covers truth values, comparison and membership. Numbers compare by value across types, so 7
// equals 7.0, but a text is not converted: price is the text "12.50", so price > 10 is false until
// the float filter turns it into a number. In the elif row, no and zero both count as false and n
// > 5 decides, giving "c". For an object, "in" looks at the keys; for a text, it looks for a part
// of it.
INSTANTIATE_TEST_SUITE_P(
    Conditions, RenderTable,
    ::testing::Values(
        Case{"{% if yes %}y{% else %}n{% endif %}", "y"},
        Case{"{% if no %}a{% elif zero %}b{% elif n > 5 %}c{% else %}d{% endif %}", "c"},
        Case{"{% if not empty and list %}t{% endif %}", "t"},
        Case{"{% if 2 in list %}in{% endif %}{% if 5 not in list %} out{% endif %}", "in out"},
        Case{"{% if \"Ada\" in name %}sub{% endif %}{% if \"a\" in obj %} key{% endif %}",
             "sub key"},
        Case{"{% if nothing is None %}none{% endif %}{% if yes is not False %} t{% endif %}",
             "none t"},
        Case{"{% if n == 7.0 %}eq{% endif %}{% if price == \"12.50\" %} s{% endif %}", "eq s"},
        Case{"{% if price > 10 %}never{% else %}text is not a number{% endif %}",
             "text is not a number"},
        Case{"{% if price|float > 10 %}num{% endif %}", "num"},
        Case{"{% if \"b\" < \"c\" and 2 <= 2 and not 3 >= 4 %}x{% endif %}", "x"},
        Case{"{% if n > 1 or missing.x %}or{% endif %}", "or"},
        Case{"{% ifequal n 7 %}7{% else %}?{% endifequal %}", "7"},
        Case{"{% ifnotequal name \"x\" %}ne{% endifnotequal %}", "ne"}));

// Covers loop variables and state kept between passes. In the first of three passes counter0 is 0,
// revcounter 3, revcounter0 2 and first True, hence "032True". Objects are walked in the order of
// their keys in the JSON, so obj gives b, a, items. A text is walked by character, not by byte:
// the two bytes of the umlaut stay together. A silent cycle still advances and binds its name, and
// a named cycle advances each time it is referred to, giving r1, r2, r1.
INSTANTIATE_TEST_SUITE_P(
    Loops, RenderTable,
    ::testing::Values(
        Case{"{% for x in list %}{{ x }}{% if not forloop.last %},{% endif %}{% endfor %}",
             "1,2,3"},
        Case{"{% for x in list %}{{ forloop.counter0 }}{{ forloop.revcounter }}"
             "{{ forloop.revcounter0 }}{{ forloop.first }}|{% endfor %}",
             "032True|121False|210False|"},
        Case{"{% for x in list reversed %}{{ x }}{% endfor %}", "321"},
        Case{"{% for x in missing %}x{% empty %}none{% endfor %}", "none"},
        Case{"{% for a, b in nested %}{{ a }}={{ b }};{% endfor %}", "1=x;2=y;"},
        Case{"{% for k, v in user.items %}{{ k }}={{ v }};{% endfor %}",
             "first=Grace;tags=[&quot;x&quot;,&quot;y&quot;];"},
        Case{"{% for k in obj %}{{ k }}{% endfor %}", "baitems"},
        Case{"{% for k, v in obj %}{{ k }}{% endfor %}", "baitems"},
        Case{"{% for c in \"h\xC3\xA4y\" %}[{{ c }}]{% endfor %}", "[h][\xC3\xA4][y]"},
        Case{"{% for r in nested %}{% for x in r %}{{ forloop.parentloop.counter }}"
             "{{ forloop.counter }} {% endfor %}{% endfor %}",
             "11 12 21 22 "},
        Case{"{% for r in rows %}{% ifchanged r.k %}[{{ r.k }}]{% endifchanged %}{{ r.v }}"
             "{% endfor %}",
             "[a]12[b]3"},
        Case{"{% for r in rows %}{% ifchanged %}{{ r.k }}{% else %}-{% endifchanged %}"
             "{% endfor %}",
             "a-b"},
        Case{"{% for x in list %}{% cycle \"odd\" \"even\" %} {% endfor %}", "odd even odd "},
        Case{"{% for x in list %}{% cycle 'a' 'b' as c silent %}{{ c }}{% endfor %}", "aba"},
        Case{"{% cycle 'r1' 'r2' as rc %}{% cycle rc %}{% cycle rc %}", "r1r2r1"},
        Case{"{% for x in list %}{{ x }}{% endfor %}{% for x in list %}{% ifchanged %}c"
             "{% endifchanged %}{% endfor %}",
             "123c"}));

// Covers the tags one by one. The filter tag works on output that is already escaped, so upper
// turns the entity into "&LT;". A macro may be called ahead of its definition, and its result is
// not escaped a second time. In widthratio, 175 / 200 * 100 is 87.5 and rounds to 88, and a
// maximum of 0 gives 0 instead of an error. The bindings of one with tag do not see each other: in
// "n=1 m=n", m takes the outer n, which is 7, so the row prints "17".
INSTANTIATE_TEST_SUITE_P(
    Tags, RenderTable,
    ::testing::Values(
        Case{"{% block body %}in block{% endblock body %}", "in block"},
        Case{"a{% comment \"why\" %}{{ x }}{% bogus %}{% endcomment %}b", "ab"},
        Case{"{% filter upper %}hi {{ name }}{% endfilter %}", "HI ADA &LT;LOVELACE&GT;"},
        Case{"{% firstof empty nothing name \"x\" %}", "Ada &lt;Lovelace&gt;"},
        Case{"{% firstof empty \"<b>\"|safe %}", "<b>"},
        Case{"{% firstof zero n as pick %}[{{ pick }}]", "[7]"},
        Case{"{% lorem 3 w %}", "Lorem ipsum dolor"},
        Case{"{% lorem 2 p %}",
             "<p>Lorem ipsum dolor sit amet, consectetur adipisicing elit, sed do eiusmod "
             "tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis "
             "nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat. Duis "
             "aute irure dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat "
             "nulla pariatur. Excepteur sint occaecat cupidatat non proident, sunt in culpa qui "
             "officia deserunt mollit anim id est laborum.</p>\n\n<p>Lorem ipsum dolor sit amet, "
             "consectetur adipisicing elit, sed do eiusmod tempor incididunt ut labore et dolore "
             "magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris "
             "nisi ut aliquip ex ea commodo consequat. Duis aute irure dolor in reprehenderit in "
             "voluptate velit esse cillum dolore eu fugiat nulla pariatur. Excepteur sint "
             "occaecat cupidatat non proident, sunt in culpa qui officia deserunt mollit anim id "
             "est laborum.</p>"},
        Case{"{% macro greet(who, greeting=\"Hello\") %}{{ greeting }}, {{ who }}!{% endmacro %}"
             "{{ greet(name) }} {{ greet(\"Bob\", \"Hi\") }}",
             "Hello, Ada &lt;Lovelace&gt;! Hi, Bob!"},
        Case{"{{ later(1) }}{% macro later(x) %}<{{ x }}>{% endmacro %}", "<1>"},
        Case{"{% macro m() %}{{ n }}{{ loopvar }}{% endmacro %}{% for loopvar in list %}"
             "{{ m() }}{% endfor %}",
             "777"},  // a macro sees the context, not the caller's names
        Case{"{% now \"Y-m-d H:i\" %} {% now \"jS F\" as d %}[{{ d }}]",
             "2026-12-16 05:30 [16th December]"},
        Case{"{% set total = n * 2 %}{{ total }} {% set s = name|lower %}{{ s }}",
             "14 ada &lt;lovelace&gt;"},
        Case{"{% spaceless %}<p>\n  <a href=\"x\">a b</a>\n</p>  {% endspaceless %}",
             "<p><a href=\"x\">a b</a></p>"},
        Case{"{% templatetag openblock %} {% templatetag closevariable %} "
             "{% templatetag opencomment %}",
             "{% }} {#"},
        Case{"{% widthratio 175 200 100 %} {% widthratio n 0 100 %} {% widthratio 1 3 10 as w %}"
             "[{{ w }}]",
             "88 0 [3]"},
        Case{"{% with a=n b=\"x\" %}{{ a }}{{ b }}{% endwith %}{{ a }}", "7x"},
        Case{"{% with n=1 m=n %}{{ n }}{{ m }}{% endwith %}", "17"},
        Case{"{% with user.first as f %}{{ f }}{% endwith %}", "Grace"}));

// Input a filter cannot use gives an empty text or the input itself, not an error. Lengths count
// characters, and the ellipsis counts too: truncatechars:7 keeps six characters of the text and
// adds it. The HTML variants count an entity as one character and close the tags left open.
// get_digit counts from the right, so digit 2 of 123456789 is 8. linenumbers pads to the width of
// the last number, so ten lines start at "01.". Removing <b> from "<<b>b>x" leaves a new <b>,
// which must go as well.
INSTANTIATE_TEST_SUITE_P(
    Filters, RenderTable,
    ::testing::Values(
        Case{"{{ 4|add:\"2\" }} {{ \"3\"|add:4 }} {{ \"a\"|add:\"b\" }} {{ list|add:list|length }}"
             " [{{ name|add:1 }}] {{ 3.7|add:1 }}",
             "6 7 ab 6 [] 4"},
        Case{"{{ \"hello\"|capfirst }} {{ \"\xC3\xA4x\"|capfirst }}", "Hello \xC3\x84x"},
        Case{"[{{ \"ab\"|center:7 }}] [{{ \"ab\"|ljust:4 }}] [{{ \"ab\"|rjust:4 }}]",
             "[   ab  ] [ab  ] [  ab]"},
        Case{"{{ \"a b c\"|cut:\" \" }}", "abc"},
        Case{"{{ empty|default:\"none\" }} {{ zero|default:\"z\" }} {{ n|default:\"x\" }}",
             "none z 7"},
        Case{"{{ nothing|default_if_none:\"-\" }} [{{ empty|default_if_none:\"-\" }}]", "- []"},
        Case{"{{ 21|divisibleby:3 }} {{ 22|divisibleby:3 }} [{{ 2|divisibleby:0 }}]",
             "True False []"},
        Case{"{{ list|first }} {{ list|last }} {{ \"abc\"|first }} [{{ missing|first }}]",
             "1 3 a []"},
        Case{"{{ \"3.7\"|float }} {{ \"x\"|float }} {{ \"3.7\"|integer }} {{ 9.9|integer }} "
             "{{ \"12\"|integer }}",
             "3.7 0.0 3 9 12"},
        Case{"{{ 123456789|get_digit:2 }} {{ 123|get_digit:9 }} {{ \"x\"|get_digit:1 }} "
             "{{ -123|get_digit:1 }} {{ -123|get_digit:4 }}",
             "8 0 x 3 -123"},
        Case{"{{ \"?a=b c&d=\xC3\xA4\"|iriencode }}", "?a=b%20c&d=%C3%A4"},
        Case{"{{ list|length }} {{ name|length }} {{ \"\xC3\xA4\xC3\xB6\"|length }} "
             "{{ obj|length }} {{ nothing|length }}",
             "3 14 2 3 0"},
        Case{"{{ list|length_is:3 }} {{ list|length_is:\"4\" }} [{{ n|length_is:1 }}]",
             "True False []"},
        Case{"{{ multi|linebreaks }}", "<p>line one<br>line two</p>\n\n<p>para two</p>"},
        Case{"{{ \"a<b\nc\"|linebreaksbr }} {{ \"a\\nb\"|linebreaksbr }}", "a<b<br>c a\\nb"},
        Case{"{{ \"a\nb\nc\nd\ne\nf\ng\nh\ni\n<j>\"|linenumbers }}",
             "01. a\n02. b\n03. c\n04. d\n05. e\n06. f\n07. g\n08. h\n09. i\n10. <j>"},
        Case{"{{ name|linenumbers }} {{ name|linebreaksbr }}",
             "1. Ada &lt;Lovelace&gt; Ada &lt;Lovelace&gt;"},
        Case{"{{ \"\xC3\x84"
             "BC\"|lower }} {{ \"stra\xC3\x9F"
             "e\"|upper }}",
             "\xC3\xA4"
             "bc STRASSE"},
        Case{"{{ \"abc\"|make_list }} {{ 123|make_list|length }}",
             "[&quot;a&quot;,&quot;b&quot;,&quot;c&quot;] 3"},
        Case{"{{ \"1-800-COLLECT\"|phone2numeric }}", "1-800-2655328"},
        Case{"{{ 1|pluralize }} {{ 2|pluralize }} {{ 1|pluralize:\"y,ies\" }} "
             "{{ 2|pluralize:\"y,ies\" }} {{ list|pluralize:\"es\" }} {{ \"1\"|pluralize }} "
             "[{{ 2|pluralize:\"a,b,c\" }}]",
             " s y ies es  []"},
        Case{"{{ html|removetags:\"b span\" }}", "&lt;p&gt;Hi there you&lt;/p&gt;"},
        Case{"{{ html|safe|removetags:\"p\" }}", "Hi <b>there</b> you"},
        Case{"{{ list|slice:\":2\" }} {{ list|slice:\"-1:\" }} {{ list|slice:\"::-1\" }} "
             "{{ \"abcdef\"|slice:\"1:4\" }} {{ list|slice:\"2\" }}",
             "[1,2] [3] [3,2,1] bcd [1,2]"},
        Case{"{% for p in \"a,b,,c\"|split:\",\" %}[{{ p }}]{% endfor %}", "[a][b][][c]"},
        Case{"{{ n|stringformat:\"03d\" }} {{ n|stringformat:\"x\" }} {{ f|stringformat:\".2f\" }}"
             " {{ name|stringformat:\"s\" }} {{ 255|stringformat:\"#X\" }} "
             "[{{ \"ab\"|stringformat:\"5s\" }}] {{ 12345.678|stringformat:\"e\" }}",
             "007 7 34.23 Ada &lt;Lovelace&gt; 0XFF [   ab] 1.234568e+04"},
        Case{"{{ html|striptags }} {{ \"<<b>b>x\"|striptags }}", "Hi there you x"},
        Case{"{{ \"my FIRST post\"|title }} {{ \"they're 1st\"|title }}",
             "My First Post They're 1st"},
        Case{"{{ text|truncatechars:7 }} {{ text|truncatechars:20 }} [{{ text|truncatechars:0 }}]",
             "Joel i\xE2\x80\xA6 Joel is a slug []"},
        Case{"{{ text|truncatewords:2 }} {{ text|truncatewords:9 }}",
             "Joel is \xE2\x80\xA6 Joel is a slug"},
        Case{"{{ html|safe|truncatewords_html:2 }}", "<p>Hi <b>there \xE2\x80\xA6</b></p>"},
        Case{"{{ html|safe|truncatechars_html:5 }} {{ \"<i>a &amp; "
             "b</i>\"|safe|truncatechars_html:4 }}",
             "<p>Hi <b>t\xE2\x80\xA6</b></p> <i>a &amp;\xE2\x80\xA6</i>"},
        Case{"{{ \"a b/c?d=\xC3\xA4\"|urlencode }} {{ \"a/b\"|urlencode:\"\" }}",
             "a%20b/c%3Fd%3D%C3%A4 a%2Fb"},
        Case{"{{ url_text|urlize }}",
             "see <a href=\"http://www.example.com\" rel=\"nofollow\">www.example.com</a>, "
             "<a href=\"https://ex.org/a?b=1&amp;c=2\" "
             "rel=\"nofollow\">https://ex.org/a?b=1&amp;c=2</a>"
             " or mail <a href=\"mailto:joe@example.org\">joe@example.org</a>."},
        Case{"{{ \"x https://example.com/long/path\"|urlizetrunc:10 }}",
             "x <a href=\"https://example.com/long/path\" "
             "rel=\"nofollow\">https://e\xE2\x80\xA6</a>"},
        Case{"{{ evil|urlize }}",
             "&lt;script&gt;x&lt;/script&gt; <a href=\"http://a.example/\" "
             "rel=\"nofollow\">http://a.example/</a>"},
        Case{"{{ text|wordcount }} {{ \"a b c d e f\"|wordwrap:5 }}", "4 a b c\nd e f"},
        Case{"{{ yes|yesno }} {{ no|yesno }} {{ nothing|yesno }} {{ nothing|yesno:\"y,n\" }} "
             "{{ yes|yesno:\"on,off\" }}",
             "yes no maybe n on"}));

INSTANTIATE_TEST_SUITE_P(
    Numbers, RenderTable,
    ::testing::Values(
        Case{"{{ f|floatformat }} {{ whole|floatformat }} {{ 34.26|floatformat }}", "34.2 34 34.3"},
        Case{"{{ f|floatformat:3 }} {{ whole|floatformat:3 }} {{ 34.26|floatformat:3 }}",
             "34.232 34.000 34.260"},
        Case{"{{ f|floatformat:\"-3\" }} {{ whole|floatformat:\"-3\" }} "
             "{{ 34.26|floatformat:\"-3\" }}",
             "34.232 34 34.260"},
        Case{"{{ f|floatformat:0 }} {{ 0.5|floatformat:0 }} {{ 2.675|floatformat:2 }} "
             "{{ -0.04|floatformat }} {{ price|floatformat:1 }}",
             "34 1 2.68 0.0 12.5"},
        Case{"{{ 1234567.891|floatformat:\"2g\" }} {{ 9.999|floatformat:2 }} [{{ name|floatformat "
             "}}]",
             "1,234,567.89 10.00 []"},
        Case{"{{ huge }} {{ small }} {{ tiny }} {{ 123456789012345.0 }} {{ 0.1 + 0.2 }}",
             "1e+16 0.0001 1e-05 123456789012345.0 0.30000000000000004"}));

// A value keeps the offset it was written with, while U counts from UTC: when_off is 14:07:09 at
// +01:30, so its U is 5400 seconds less than that of when. A part the value lacks is not made up:
// a day has no H:i and a clock time has no date. W and o follow ISO weeks, so 2027-01-01, a
// Friday, is in week 53 of 2026, and 2024-12-30, a Monday, is in week 1 of 2025. z counts from 1:
// March 5 is 31 + 28 + 5 = 64.
INSTANTIATE_TEST_SUITE_P(
    Dates, RenderTable,
    ::testing::Values(
        Case{"{{ when|date:\"Y-m-d H:i:s\" }}", "2026-03-05 14:07:09"},
        Case{"{{ when|date }} {{ when|date:\"DATETIME_FORMAT\" }}",
             "March 5, 2026 March 5, 2026, 2:07 p.m."},
        Case{"{{ when|date:\"D, d M y\" }} | {{ when|date:\"l jS \\o\\f F\" }}",
             "Thu, 05 Mar 26 | Thursday 5th of March"},
        Case{"{{ when|date:\"a A g G h H i f P\" }}", "p.m. PM 2 14 02 14 07 2:07 2:07 p.m."},
        Case{"{{ when|date:\"N b n t L w z W o\" }}", "March mar 3 31 False 4 64 10 2026"},
        Case{"{{ when|date:\"c|r|U|e|T|O|Z|I\" }}",
             "2026-03-05T14:07:09+00:00|Thu, 05 Mar 2026 14:07:09 +0000|1772719629|UTC|UTC|"
             "+0000|0|0"},
        Case{"{{ when_off|date:\"c O Z u U\" }}",
             "2026-03-05T14:07:09.500000+01:30 +0130 5400 500000 1772714229"},
        Case{"{{ day|date:\"L t z D\" }} [{{ day|date:\"H:i\" }}]", "True 29 60 Thu []"},
        Case{"{{ midnight|date:\"P\" }} {{ \"2026-01-01T12:00:00Z\"|date:\"P\" }} "
             "{{ midnight|date:\"W o\" }}",
             "midnight noon 1 2026"},
        Case{"{{ \"2027-01-01\"|date:\"W o\" }} {{ \"2024-12-30\"|date:\"W o\" }}",
             "53 2026 1 2025"},
        Case{"{{ when|time }} {{ when|time:\"H:i\" }} {{ clock|time:\"g:i A\" }} "
             "{{ clock|time:\"Y H\" }} [{{ clock|date:\"Y\" }}] [{{ \"junk\"|date }}]",
             "2:07 p.m. 14:07 9:05 AM Y 09 [] []"},
        Case{"{% now \"\\Y\\e\\s: Y\" %}", "Yes: 2026"}));

// One row for a template that must not parse. The message is matched as a substring, so a row
// includes the "line N: " prefix where the line number matters and leaves it out elsewhere.
struct ErrorCase {
  std::string_view tmpl;
  std::string_view message;  // a part of the error
};

// A separate overload is needed because ErrorCase and Case are unrelated types, even though both
// are shown by their template.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.tmpl; }

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

// Nothing is rendered here: these errors have to surface in Parse, without any context, so that a
// bad template is refused before it is used.
TEST_P(ParseErrors, AreRefused) {
  auto t = Template::Parse(GetParam().tmpl);
  ASSERT_FALSE(t.ok()) << GetParam().tmpl;
  EXPECT_THAT(t.status().message(), HasSubstr(GetParam().message)) << GetParam().tmpl;
}

INSTANTIATE_TEST_SUITE_P(
    Banned, ParseErrors,
    ::testing::Values(
        ErrorCase{"{% include \"x.html\" %}", "line 1: usage of tag \"include\" is not allowed"},
        ErrorCase{"a\n{% extends \"base\" %}", "line 2: usage of tag \"extends\" is not allowed"},
        ErrorCase{"{% ssi \"/etc/passwd\" %}", "usage of tag \"ssi\" is not allowed"},
        ErrorCase{"{% import \"m\" x %}", "usage of tag \"import\" is not allowed"},
        ErrorCase{"{% if x %}{% include \"x\" %}{% endif %}", "\"include\" is not allowed"},
        ErrorCase{"{% load static %}", "unknown tag \"load\""},
        ErrorCase{"{% url 'x' %}", "unknown tag \"url\""},
        ErrorCase{"{% verbatim %}{% endverbatim %}", "unknown tag \"verbatim\""}));

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseErrors,
    ::testing::Values(
        ErrorCase{"{{ x", "unclosed variable tag"}, ErrorCase{"{% if x }}", "unclosed block tag"},
        ErrorCase{"{# x", "unclosed comment"}, ErrorCase{"{{ }}", "empty variable tag"},
        ErrorCase{"{% if x %}", "line 1: missing \"elif\" or \"else\" or \"endif\""},
        ErrorCase{"\n\n{% for x in y %}{% if a %}{% endfor %}",
                  "line 3: unexpected \"endfor\" in the block opened on line 3, expected \"elif\" "
                  "or \"else\" or \"endif\""},
        ErrorCase{"{% endif %}", "tag \"endif\" without its opening tag"},
        ErrorCase{"{{ x|nope }}", "unknown filter \"nope\""},
        ErrorCase{"{{ x|upper:1 }}", "filter \"upper\" takes no argument"},
        ErrorCase{"{{ x|cut }}", "filter \"cut\" needs an argument"},
        ErrorCase{"{{ x y }}", "unexpected \"y\""}, ErrorCase{"{{ 'abc }}", "unterminated string"},
        ErrorCase{"{{ (x }}", "missing \")\""}, ErrorCase{"{{ x. }}", "must follow \".\""},
        ErrorCase{"{{ x $ y }}", "unexpected character \"$\""},
        ErrorCase{"{{ nomacro(1) }}", "unknown function or macro \"nomacro\""},
        ErrorCase{"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", "takes 1 argument(s), got 2"},
        ErrorCase{"{% macro m() %}{% endmacro %}{% macro m() %}{% endmacro %}", "defined twice"},
        ErrorCase{"{% for in x %}{% endfor %}", "for takes"},
        ErrorCase{"{% for x y %}{% endfor %}", "for takes"},
        ErrorCase{"{% autoescape maybe %}{% endautoescape %}", "autoescape takes"},
        ErrorCase{"{% block a %}{% endblock b %}", "does not close block"},
        ErrorCase{"{% block a %}{% endblock %}{% block a %}{% endblock %}",
                  "block \"a\" appears more than once"},
        ErrorCase{"{% filter escape %}{% endfilter %}", "does not take"},
        ErrorCase{"{% filter force|lower %}x{% endfilter %}", "unknown filter \"force\""},
        ErrorCase{"{% now Y %}", "now takes a format in quotes"},
        ErrorCase{"{% set x %}", "set takes"}, ErrorCase{"{% widthratio 1 2 %}", "three values"},
        ErrorCase{"{% with %}{% endwith %}", "expression expected"},
        ErrorCase{"{% ifequal a %}{% endifequal %}", "takes two values"},
        ErrorCase{"{% templatetag nope %}", "templatetag does not know"},
        ErrorCase{"{% cycle %}", "cycle needs at least one value"},
        ErrorCase{"{% comment %}never closed", "missing \"endcomment\""}));

TEST(TemplLimits, ParsingIsBounded) {
  Limits limits;
  limits.max_source_bytes = 100;
  // One byte over the limit is the smallest source that must be refused.
  auto big = Template::Parse(std::string(101, 'x'), limits);
  ASSERT_FALSE(big.ok());
  EXPECT_THAT(big.status().message(), HasSubstr("exceeds the limit of 100 bytes"));

  // Deep nesting of blocks, parentheses and prefix operators is refused
  // instead of recursing without end.
  std::string blocks, parens, nots;
  // None of these blocks is closed, and the same goes for the parentheses below. The expected
  // message is therefore the one on nesting: the parser must stop on the way down, before it
  // reaches the end and could complain of a missing endif or ")".
  for (int i = 0; i < 10000; ++i) blocks += "{% if x %}";
  for (int i = 0; i < 10000; ++i) parens += "(";
  for (int i = 0; i < 10000; ++i) nots += "not ";
  // All elements have to be std::string, as the type of a braced list in a range-for is deduced
  // from them; a bare literal among them would not compile. The list lives until the loop ends, so
  // the reference stays valid.
  for (const std::string& src :
       {blocks, "{{ " + parens + "x }}", "{% if " + nots + "x %}{% endif %}",
        "{{ " + std::string(10000, '-') + "1 }}"}) {
    // Parsed with the default Limits, whose max_nesting is the 64 in the expected message. The
    // sources stay far below the default size limit, so it is not the size that refuses them.
    auto t = Template::Parse(src);
    ASSERT_FALSE(t.ok());
    EXPECT_THAT(t.status().message(), HasSubstr("nested deeper than 64"));
  }
  // Long chains do not nest but grow the tree as deep; they are bounded too.
  std::string sum = "1", filters = "x", attrs = "x", ands = "x";
  // The longest chain, " and x" repeated, comes to about 600,000 bytes, still under the default
  // limit of 1,048,576, so the depth check is the one that answers. A larger count could run into
  // the size limit first and change the message.
  for (int i = 0; i < 100000; ++i) {
    sum += "+1";
    filters += "|e";
    attrs += ".a";
    ands += " and x";
  }
  // The chains are placed in different spots, a variable, the argument of lorem and an if
  // condition, so the bound has to hold wherever an expression is parsed. 256 is 4 times the
  // default max_nesting of 64.
  for (const std::string& src : {"{{ " + sum + " }}", "{{ " + filters + " }}",
                                 "{% lorem " + attrs + " %}", "{% if " + ands + " %}{% endif %}"}) {
    auto t = Template::Parse(src);
    ASSERT_FALSE(t.ok());
    EXPECT_THAT(t.status().message(), HasSubstr("expression nested deeper than 256"));
  }
  // 200 links lie between the two bounds, above 64 and below 256, so this passes only if chains
  // are measured against the larger one. The sum is 1 + 200 = 201, which also shows that the long
  // chain is evaluated in full.
  std::string sum200 = "1";
  for (int i = 0; i < 200; ++i) sum200 += "+1";
  auto sum_ok = Template::Parse("{{ " + sum200 + " }}");
  ASSERT_TRUE(sum_ok.ok()) << sum_ok.status().message();
  EXPECT_EQ(*sum_ok->Render(boost::json::object()), "201");

  std::string ok_nesting;
  // 60 blocks stay just under the limit of 64, the counterpart to the refusals above: the bound
  // must not reject nesting that is allowed.
  for (int i = 0; i < 60; ++i) ok_nesting += "{% if 1 %}";
  ok_nesting += "deep";
  for (int i = 0; i < 60; ++i) ok_nesting += "{% endif %}";
  auto deep = Template::Parse(ok_nesting);
  ASSERT_TRUE(deep.ok()) << deep.status().message();
  EXPECT_EQ(*deep->Render(boost::json::object()), "deep");
}

// One row for a template that parses but must fail while rendering, with a part of the expected
// error.
struct LimitCase {
  std::string_view tmpl;
  std::string_view message;
};

class RenderLimits : public ::testing::TestWithParam<LimitCase> {};

// The parse has to succeed, so the error can only come from Render, under bounds set low enough to
// be reached quickly.
TEST_P(RenderLimits, StopTheRender) {
  auto t = Template::Parse(GetParam().tmpl);
  ASSERT_TRUE(t.ok()) << t.status().message();
  // Ten items and ten bytes keep the sums simple: n nested loops over l make 10^n innermost
  // passes, and each print of s adds 10 bytes.
  auto ctx = json::Parse(R"({"l": [1,2,3,4,5,6,7,8,9,10], "s": "0123456789"})");
  RenderOptions opt;
  // Each bound is small, yet far enough from the others that a row trips the one it names.
  // max_call_depth is left at its default of 32, which the macro row expects in its message.
  opt.max_output_bytes = 10000;
  opt.max_loop_iterations = 5000;
  opt.max_built_bytes = 1 << 20;
  auto out = t->Render(*ctx, opt);
  ASSERT_FALSE(out.ok()) << GetParam().tmpl;
  EXPECT_THAT(out.status().message(), HasSubstr(GetParam().message));
}

// Four nested loops would make 10 + 100 + 1000 + 10000 passes, over 5000. Three loops printing s
// twice make 1000 * 20 = 20000 bytes, over 10000. The spaceless row stays under the output limit
// with 9000 bytes per capture, but 117 captures come to 1,053,000, over the 1,048,576 that may be
// built. In the set row x starts at 10 bytes and doubles in each pass of the inner loop, reaching
// 10240 in the tenth. The huge widths must be refused from the size asked for, before the text is
// built.
INSTANTIATE_TEST_SUITE_P(
    Hostile, RenderLimits,
    ::testing::Values(
        LimitCase{"{% for a in l %}{% for b in l %}{% for c in l %}{% for d in l %}"
                  "{% endfor %}{% endfor %}{% endfor %}{% endfor %}",
                  "more than 5000 loop iterations"},
        LimitCase{"{% for a in l %}{% for b in l %}{% for c in l %}{{ s }}{{ s }}{% endfor %}"
                  "{% endfor %}{% endfor %}",
                  "output exceeds 10000 bytes"},
        LimitCase{"{{ s|ljust:2000000000 }}", "exceeds the output limit"},
        LimitCase{"{{ s|center:99999999999999 }}", "exceeds the output limit"},
        LimitCase{"{% lorem 999999999 p %}", "exceeds the output limit"},
        LimitCase{"{% for a in l %}{% for b in l %}{% for c in l %}{% spaceless %}"
                  "{{ s|ljust:9000 }}{% endspaceless %}{% endfor %}{% endfor %}{% endfor %}",
                  "rendering built more than"},
        LimitCase{"{% macro r(n) %}{{ r(n) }}{% endmacro %}{{ r(1) }}",
                  "macro calls nested deeper than 32"},
        LimitCase{"{% set x = s %}{% for a in l %}{% for b in l %}{% set x = x + x %}"
                  "{% endfor %}{% endfor %}",
                  "exceeds the output limit"},
        LimitCase{"{{ 1 / 0 }}", "line 1: division by zero"},
        LimitCase{"x\n{{ l - 1 }}", "line 2: arithmetic needs two numbers"}));

// Texts built to make a scan per character quadratic ("<" without ">",
// "&" without ";", tags nested in tags) finish in one pass; a quadratic
// filter would take minutes here.
TEST(TemplRender, HtmlFiltersOnHostileTexts) {
  // 1 << 20 is 1048576, the length expected below: a "<" that never meets a ">" is no tag, so
  // striptags and removetags must leave the text at its full length.
  std::string lt(1 << 20, '<'), amp(1 << 20, '&'), nested;
  // Gives 300,000 "<" followed by as many "b>". Taking out the innermost <b> joins the next "<" to
  // the next "b>" and forms another tag, so a filter that started over after each removal would
  // make 300,000 passes over the text.
  for (int i = 0; i < 300000; ++i) nested += "<";
  for (int i = 0; i < 300000; ++i) nested += "b>";
  boost::json::object ctx{{"lt", lt}, {"amp", amp}, {"nested", nested}};
  auto t = Template::Parse(
      "{{ lt|striptags|length }} {{ lt|removetags:\"b\"|length }} "
      "{{ amp|safe|truncatechars_html:3 }} {{ lt|safe|truncatewords_html:2|length }} "
      "{{ nested|striptags|length }} {{ amp|urlize|length }}");
  ASSERT_TRUE(t.ok()) << t.status().message();
  // Rendered with the default options, so these texts also have to fit the default bounds on
  // output and built bytes.
  auto out = t->Render(ctx);
  ASSERT_TRUE(out.ok()) << out.status().message();
  // The prefix fixes the first three results. For truncatechars_html:3 that is two "&" and the
  // ellipsis, a lone "&" counting as one character. For the remaining filters the check is that
  // they finish without an error.
  EXPECT_THAT(*out, ::testing::StartsWith("1048576 1048576 &&\xE2\x80\xA6 "));
}

// Uses one parsed Template for several renders with different contexts; no value from an earlier
// render may show up in a later one.
TEST(TemplRender, NowDefaultsToTheClockAndTemplatesAreReusable) {
  auto t = Template::Parse("{% now \"Y\" %}:{{ v }}");
  ASSERT_TRUE(t.ok());
  // The year is taken from the current time, because no RenderOptions are passed below and now is
  // therefore the clock at the start of the render.
  std::string year = std::to_string(std::stoi(NowText().substr(0, 4)));
  // The parsed JSON is a temporary that lives to the end of the full expression, long enough for
  // Render, which returns a string of its own.
  EXPECT_EQ(*t->Render(*json::Parse(R"({"v":1})")), year + ":1");
  EXPECT_EQ(*t->Render(*json::Parse(R"({"v":2})")), year + ":2");
  // A context that is no object gives an empty top level.
  EXPECT_EQ(*t->Render(*json::Parse("[1]")), year + ":");
}

TEST(TemplRender, SafeKeysAreOnlyTheNamedTopLevelTexts) {
  // o.a has the same last name as the safe key but sits one level down, so it tells a match on the
  // top-level name from a match on any key called "a".
  auto t = Template::Parse("{{ a }}|{{ b }}|{{ o.a }}");
  ASSERT_TRUE(t.ok());
  RenderOptions opt;
  // The assignment replaces the whole set, leaving "a" as its one key; b holds the same text and
  // must come out escaped.
  opt.safe_keys = {"a"};
  auto out = t->Render(*json::Parse(R"({"a":"<i>","b":"<i>","o":{"a":"<i>"}})"), opt);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "<i>|&lt;i&gt;|&lt;i&gt;");
}

TEST(TemplRender, RandomFilterPicksAnElement) {
  auto t = Template::Parse("{{ l|random }}");
  ASSERT_TRUE(t.ok());
  // The pick differs from run to run, so the checks accept any of the three elements, and 20
  // rounds make it likely that each of them comes up.
  for (int i = 0; i < 20; ++i) {
    auto out = t->Render(*json::Parse(R"({"l":["a","b","c"]})"));
    ASSERT_TRUE(out.ok());
    EXPECT_THAT(std::string("abc"), HasSubstr(*out));
    // Needed beside the check above, since an empty text is a substring of "abc" too; together
    // they leave exactly "a", "b" or "c".
    EXPECT_EQ(out->size(), 1u);
  }
}

}  // namespace
}  // namespace oxvane::templ
