// The wiki, cms and documents view modules of the repository's modules/views
// (shipped_modules_test.cpp loads every module): their definition schemas take
// the settings that the handbook and the demo workspace give their views while
// refusing columns that cannot serve.

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/context.h"
#include "viewmodule/registry.h"

namespace oxvane::viewmodule {
namespace {

// Yields an empty string only when OXVANE_SOURCE_DIR is unset, since a set variable, even an empty
// one, still gets the path appended. The test relies on this to name the missing variable instead
// of failing later on a module that is not there.
std::string ShippedViewsDir() {
  const char* root = std::getenv("OXVANE_SOURCE_DIR");
  return root == nullptr ? "" : std::string(root) + "/modules/views";
}

// Columns as the demo and handbook tables have them: "self" is a foreign key
// to the table itself, "plain_parent" an integer without one (the handbook's).
tables::ViewColumnFacts Facts() {
  tables::ViewColumnFacts f;
  f.table_id = "t";
  // Every column of the table must be listed here, because CheckColumnRef takes a column without a
  // kind for an unknown one. The maps below may leave columns out.
  f.kinds = {{"title", "physical"},        {"document", "physical"}, {"self", "physical"},
             {"plain_parent", "physical"}, {"order", "physical"},    {"files", "attachment"},
             {"logo", "attachment"},       {"lookup", "lookup"},     {"team", "links"},
             {"items", "child_records"},   {"formula", "formula"}};
  // The other columns have no entry, so their display format is tested as the empty text.
  f.formats = {{"document", "markdown"}};
  f.ui_types = {{"title", schema::UIType::kText},
                {"document", schema::UIType::kLongText},
                {"order", schema::UIType::kDecimal}};
  // "self" targets the table's own id "t" and would pass a field that asks for a self reference;
  // "team" and "plain_parent" would not. The handbook case therefore holds only while the wiki's
  // parent field does not ask for one.
  f.targets = {{"self", "t"}, {"team", "people"}};
  // Setting the optional turns the template check on: "tpl-invoice" passes and "tpl-other" is
  // refused. Left unset, any template id would pass.
  f.templates = std::set<std::string>{"tpl-invoice"};
  return f;
}

// Loads the real modules once and runs each row through the module of its view type, so a change
// to a shipped manifest.json can fail here without any change to the C++ code.
TEST(ShippedContentModules, TakeTheSettingsOfTheirViewsAndRefuseUnfitColumns) {
  const std::string dir = ShippedViewsDir();
  ASSERT_FALSE(dir.empty()) << "OXVANE_SOURCE_DIR is not set";
  auto registry = Load(Context::Background(), dir);
  ASSERT_TRUE(registry.ok()) << registry.status().message();
  using Settings = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::string view_type;
    Settings settings;
    std::string error;  // empty: accepted unchanged
  };
  // Validation stops at its first refusal: unknown keys first, then the fields in schema order. A
  // refused row therefore has to be sound up to the fault it is about. The cards row with
  // "document_column_id" gives a valid title, yet it is the unknown key that decides.
  const Case cases[] = {
      {"the demo wiki",
       "wiki",
       {{"title_column_id", "title"},
        {"document_column_id", "document"},
        {"parent_column_id", "self"},
        {"order_column_id", "order"},
        {"attachments_column_id", "files"}},
       ""},
      {"the handbook wiki, whose parent column is a plain integer",
       "wiki",
       {{"title_column_id", "title"},
        {"document_column_id", "document"},
        {"parent_column_id", "plain_parent"},
        {"order_column_id", "order"}},
       ""},
      {"a wiki without its text",
       "wiki",
       {{"title_column_id", "title"}},
       "module_config.document_column_id is required"},
      {"a wiki whose files are a text column",
       "wiki",
       {{"title_column_id", "title"},
        {"document_column_id", "document"},
        {"attachments_column_id", "title"}},
       R"(module_config.attachments_column_id must reference a column of an allowed field kind (got "physical"))"},
      {"a wiki whose parent is a links column",
       "wiki",
       {{"title_column_id", "title"},
        {"document_column_id", "document"},
        {"parent_column_id", "team"}},
       R"(module_config.parent_column_id must reference a column of an allowed field kind (got "links"))"},
      {"cards of the demo",
       "cms",
       {{"image_column_id", "logo"},
        {"title_column_id", "title"},
        {"teaser_column_id", "document"}},
       ""},
      {"cards titled by a lookup", "cms", {{"title_column_id", "lookup"}}, ""},
      {"cards without a title",
       "cms",
       {{"image_column_id", "logo"}},
       "module_config.title_column_id is required"},
      {"cards whose image is a links column",
       "cms",
       {{"title_column_id", "title"}, {"image_column_id", "team"}},
       R"(module_config.image_column_id must reference a column of an allowed field kind (got "links"))"},
      {"cards with a setting of another module",
       "cms",
       {{"title_column_id", "title"}, {"document_column_id", "document"}},
       R"(unknown module_config key: "document_column_id")"},
      {"the demo's invoice documents",
       "documents",
       {{"template_id", "tpl-invoice"},
        {"title_column_id", "lookup"},
        {"description_column_id", "title"}},
       ""},
      {"documents of a template of another table",
       "documents",
       {{"template_id", "tpl-other"}},
       "module_config.template_id must reference a document template bound to this table"},
      {"documents without a template",
       "documents",
       {{"title_column_id", "title"}},
       "module_config.template_id is required"},
      {"documents described by child records",
       "documents",
       {{"template_id", "tpl-invoice"}, {"description_column_id", "items"}},
       R"(module_config.description_column_id must reference a column of an allowed field kind (got "child_records"))"},
  };
  const tables::ViewColumnFacts facts = Facts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lookup goes by view type, not by manifest id or directory name. The assertions in this loop
    // end the whole test, so rows after a failed one do not run.
    const Module* m = (*registry)->Find(c.view_type);
    ASSERT_NE(m, nullptr);
    auto got = m->ValidateConfig(c.settings, facts);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      // Equality with the input also shows that nothing was added: optional fields without a value
      // stay out of the result, and no default is filled in.
      EXPECT_EQ(*got, c.settings);
    } else {
      ASSERT_FALSE(got.ok());
      // The whole text is compared because the refusal is the message to show, so a rewording in
      // module_config.cpp has to be carried over to these rows.
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace oxvane::viewmodule
