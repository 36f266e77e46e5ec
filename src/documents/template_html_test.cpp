/*
 * Runs document templates through RenderHTML and compares the output text or the start of the
 * error message. Each record is written as JSON and parsed by RecordOf, then passed on with the
 * set of column names that count as Markdown. The cases cover escaping, identifier mapping, loops
 * and missing names, then two columns with similar names, then templates that must fail to parse.
 */
#include "documents/template_html.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"

namespace oxvane::documents {
namespace {

// The parse result is dereferenced unchecked, so the text must be valid JSON and hold an object.
records::Record RecordOf(std::string_view json_text) { return json::Parse(json_text)->as_object(); }

TEST(RenderHTMLTest, FillsTheTemplateWithTheRecord) {
  // "Menge" and "Leer" are Markdown columns without text: 41 must still add up to 42, and null
  // must still reach default_if_none as null.
  const std::set<std::string, std::less<>> md{"Notiz", "Menge", "Leer"};
  struct Case {
    std::string name, source, record, want;
  } cases[] = {
      {"plain text is escaped", "{{ Kunde }}", R"({"Kunde":"<b>A&B</b>"})",
       "&lt;b&gt;A&amp;B&lt;/b&gt;"},
      {"markdown becomes safe html", "{{ Notiz }}",
       R"({"Notiz":"**fett**\n\n<script>alert(1)</script>"})", "<p><strong>fett</strong></p>\n\n"},
      {"a markdown column holding a number stays a number", "{{ Menge|add:1 }}", R"({"Menge":41})",
       "42"},
      {"a markdown column holding null stays null", "[{{ Leer|default_if_none:'-' }}]",
       R"({"Leer":null})", "[-]"},
      {"identifiers of column names", "{{ Groesse_kg_ }} {{ _2024 }} {{ Ueber_uns }}",
       R"j({"Größe (kg)":3,"2024":"j","Über uns":"u"})j", "3 j u"},
      {"lists iterate", "{% for p in Positionen %}{{ forloop.counter }}={{ p }};{% endfor %}",
       R"({"Positionen":["a","b"]})", "1=a;2=b;"},
      {"unknown names print nothing", "[{{ nope }}]", R"({})", "[]"},
  };
  for (const Case& c : cases) {
    Result<std::string> out = RenderHTML(c.source, RecordOf(c.record), md);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.status().message();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(RenderHTMLTest, MarkdownMarkedSafeOnlyForItsOwnIdentifier) {
  // "Notiz" is Markdown, "Notiz!" maps to the same identifier but is plain
  // text: whichever wins, plain text is never printed unescaped.
  for (std::string_view rec :
       {R"({"Notiz":"*a*","Notiz!":"<i>b</i>"})", R"({"Notiz!":"<i>b</i>","Notiz":"*a*"})"}) {
    // The two records differ only in key order, and printing both identifiers shows the plain
    // value wherever it ends up.
    Result<std::string> out = RenderHTML("{{ Notiz_ }}|{{ Notiz }}", RecordOf(rec), {"Notiz"});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->find("<i>"), std::string::npos) << *out;
  }
}

TEST(RenderHTMLTest, TemplatesReachNoFileAndErrorsAreNamed) {
  for (std::string_view banned : {"{% include 'x.html' %}", "{% extends 'base.html' %}",
                                  "{% ssi '/etc/passwd' %}", "{% import 'm' %}"}) {
    Result<std::string> out = RenderHTML(banned, {}, {});
    ASSERT_FALSE(out.ok()) << banned;
    EXPECT_TRUE(out.status().message().starts_with("parse template: ")) << out.status().message();
  }
  // A known tag with broken syntax gets the same prefix as an unknown tag.
  Result<std::string> bad = RenderHTML("{% if %}", {}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().message().starts_with("parse template: "));
}

}  // namespace
}  // namespace oxvane::documents
