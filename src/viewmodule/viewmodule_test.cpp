// View modules: manifests and loading, and the check of a view's module
// settings against a definition schema, with every message it can give.

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wasm_modules.h"
#include "viewmodule/module_config.h"
#include "viewmodule/registry.h"

namespace oxvane::viewmodule {
namespace {

using ::oxvane::testing::LogCapture;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The id goes in twice, as the module's id and inside the frontend's view_tag, so "cal" gives
// "x-cal". `extra` is pasted straight after the frontend object and before the closing brace, so
// it must be empty or begin with a comma. The doubled braces are fmt's escape for literal ones.
std::string ManifestJson(std::string_view id, std::string_view type, std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"{}","view_type":"{}","pagination":"paged","frontend":{{"entry":"main.js","view_tag":"x-{}"}}{}}})",
      id, type, id, extra);
}

// Creates one module directory under `root`. `wasm` names a test module, copied in as module.wasm;
// left empty, the directory holds just the manifest.
void AddModule(const testing::TempDir& root, const std::string& name, std::string_view manifest,
               std::string_view wasm = "") {
  const std::string dir = root.File(name);
  fs::create_directories(dir);
  // The stream is a temporary, so the manifest is flushed and closed at the end of this statement,
  // before a later Load reads it.
  std::ofstream(dir + "/manifest.json") << manifest;
  if (!wasm.empty()) fs::copy_file(testing::TestModulePath(wasm), dir + "/module.wasm");
}

// Each manifest is paired with the whole message it must give, so a change in wording or in which
// rule is reported first fails here.
TEST(ViewManifest, EveryRuleInItsOrder) {
  struct Case {
    std::string manifest;
    std::string error;  // "" loads
  };
  // A valid frontend object shared by the cases that test something else, so it is not what stops
  // them. It carries no commas of its own; the text around it supplies them.
  const std::string fe = R"("frontend":{"entry":"a.js","view_tag":"x-a"})";
  // Pastes `field` between the brackets of definition_schema in an otherwise valid manifest. The
  // text may hold several objects separated by commas, as the case with two fields of key "k"
  // does.
  auto with_field = [&](std::string_view field) {
    return R"({"id":"a","view_type":"t","pagination":"none",)" + fe + R"(,"definition_schema":[)" +
           std::string(field) + "]}";
  };
  // Some cases fix more than one message. The field that sets both the kind lists and the ui_type
  // lists must be refused for the kinds, which puts that check first. Two fields sharing the key
  // "k" load. A host_api_version of 2 is refused just when a backend is declared, and "Paged"
  // shows that pagination is matched by case. A value of the wrong JSON type is reported with the
  // prefix "parse manifest.json:".
  const Case cases[] = {
      {R"({"view_type":"t","pagination":"none",)" + fe + "}", "manifest.json: \"id\" is required"},
      {R"({"id":"a","pagination":"none",)" + fe + "}", "manifest.json: \"view_type\" is required"},
      {R"({"id":"a","view_type":"t","pagination":"none","frontend":{"view_tag":"x"}})",
       "manifest.json: \"frontend.entry\" is required"},
      {R"({"id":"a","view_type":"t","pagination":"none","frontend":{"entry":"a.js"}})",
       "manifest.json: \"frontend.view_tag\" is required"},
      {R"({"id":"a","view_type":"t",)" + fe + "}",
       "manifest.json: \"pagination\" must be \"infinite\", \"paged\", or \"none\", got \"\""},
      {R"({"id":"a","view_type":"t","pagination":"Paged",)" + fe + "}",
       "manifest.json: \"pagination\" must be \"infinite\", \"paged\", or \"none\", got \"Paged\""},
      {with_field(R"({"type":"boolean"})"),
       "manifest.json: a definition_schema field is missing \"key\""},
      {with_field(R"({"key":"k","type":"number"})"),
       "manifest.json: definition_schema field \"k\" has unsupported type \"number\""},
      {with_field(R"({"key":"k","type":"select"})"),
       "manifest.json: definition_schema field \"k\" of type \"select\" needs \"options\""},
      {with_field(
           R"({"key":"k","type":"column_ref","allowed_field_kinds":["a"],"denied_field_kinds":["b"],"allowed_ui_types":["c"],"denied_ui_types":["d"]})"),
       "manifest.json: definition_schema field \"k\" sets both allowed_field_kinds and "
       "denied_field_kinds"},
      {with_field(
           R"({"key":"k","type":"column_ref","allowed_display_formats":["a"],"denied_display_formats":["b"]})"),
       "manifest.json: definition_schema field \"k\" sets both allowed_display_formats and "
       "denied_display_formats"},
      {with_field(
           R"({"key":"k","type":"column_ref","allowed_ui_types":["a"],"denied_ui_types":["b"]})"),
       "manifest.json: definition_schema field \"k\" sets both allowed_ui_types and "
       "denied_ui_types"},
      {with_field(R"({"key":"k","type":"boolean"},{"key":"k","type":"select","options":["x"]})"),
       ""},
      {R"({"id":"a","view_type":"t","pagination":"none","host_api_version":2,)" + fe + "}", ""},
      {R"({"id":"a","view_type":"t","pagination":"none","host_api_version":2,"backend":{"entry":"m.wasm"},)" +
           fe + "}",
       "manifest.json: host_api_version 2 not supported by this build (expects 1)"},
      {R"({"id":"a","view_type":"t","pagination":"none","capabilities":{"grouping":"yes"},)" + fe +
           "}",
       "parse manifest.json: \"capabilities\" has the wrong JSON type"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    // Opening the stream truncates the file, so nothing of the previous, perhaps longer, manifest
    // is left behind.
    std::ofstream(dir.File("manifest.json")) << c.manifest;
    Result<Manifest> m = LoadManifest(dir.path());
    EXPECT_EQ(m.ok() ? "" : m.status().message(), c.error) << c.manifest;
  }
}

// Five directories go in and two modules come out. A duplicate view type, a broken manifest and a
// missing backend file each cost their own module and leave a log line, while Load itself still
// succeeds.
TEST(ViewRegistry, TheFirstModuleOfAViewTypeKeepsItAndBadOnesAreSkipped) {
  testing::TempDir root;
  // Both directories claim "kanban". The one expected to win, a_kanban, comes first by name as
  // well as by creation.
  AddModule(root, "a_kanban", ManifestJson("kanban-a", "kanban"));
  AddModule(root, "b_kanban", ManifestJson("kanban-b", "kanban"));
  // This manifest lacks view_type, pagination and frontend. The message expected below names
  // view_type, so that is the first of the three to be checked.
  AddModule(root, "c_broken", R"({"id":"x"})");
  // The entry "module.wasm" matches the name under which AddModule copies the "reactor" test
  // module, so the backend file is found.
  AddModule(
      root, "d_wasm",
      ManifestJson(
          "cal", "calendar",
          R"(,"host_api_version":1,"backend":{"entry":"module.wasm","memory_limit_pages":16})"),
      "reactor");
  // No wasm argument is given, so the directory has no none.wasm. The manifest is well formed, and
  // the module falls out when its backend file is looked up.
  AddModule(
      root, "e_missing",
      ManifestJson("gone", "gantt", R"(,"host_api_version":1,"backend":{"entry":"none.wasm"})"));
  // Must exist before Load runs, since the messages checked below are written during that call.
  LogCapture log;
  Result<std::unique_ptr<Registry>> reg = Load(Context::Background(), root.path());
  // An ASSERT rather than an EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(reg.ok()) << reg.status().message();
  // The two are a_kanban and d_wasm.
  ASSERT_EQ((*reg)->Size(), 2u);
  EXPECT_EQ((*reg)->Find("kanban")->manifest().id, "kanban-a");
  EXPECT_TRUE((*reg)->Find("calendar")->has_backend());
  // Compares pointers: lookup by id and lookup by view type must lead to the same module object,
  // not to equal copies.
  EXPECT_EQ((*reg)->FindByID("cal"), (*reg)->Find("calendar"));
  // Lookup answers nullptr for a view type nobody registered. The calls to Find in this test ask
  // just for types that are present.
  EXPECT_EQ((*reg)->Lookup("gantt"), nullptr);
  EXPECT_THAT(log.Text(), HasSubstr("viewmodule: " + root.File("b_kanban") +
                                    " loses view_type \"kanban\" to already-loaded " +
                                    root.File("a_kanban") + ", not registered"));
  EXPECT_THAT(log.Text(), HasSubstr("viewmodule: skipping " + root.File("c_broken") +
                                    ": manifest.json: \"view_type\" is required"));
  // "version=" is followed directly by the comma because the manifest sets no version.
  EXPECT_THAT(log.Text(), HasSubstr("viewmodule: loaded module \"cal\" (view_type=calendar, "
                                    "version=, backend=true) from " +
                                    root.File("d_wasm")));
  // The expected text stops after "stat ", so the remainder of the message is not compared.
  EXPECT_THAT(log.Text(), HasSubstr("viewmodule: skipping " + root.File("e_missing") +
                                    ": backend entry \"none.wasm\": stat "));

  // A root directory that does not exist is no error: the result is an empty registry and a
  // warning that names the path.
  LogCapture log2;
  Result<std::unique_ptr<Registry>> none = Load(Context::Background(), root.File("absent"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->Size(), 0u);
  EXPECT_THAT(log2.Text(), HasSubstr("WARNING: viewmodule: " + root.File("absent") +
                                     " does not exist, no view modules loaded -- set "
                                     "VIEW_MODULES_DIR to the directory that holds them"));
}

// A table "tab" with a text column, a markdown text column, a formula, a
// foreign key to itself and one to another table, and a links column back to
// itself.
tables::ViewColumnFacts DemoFacts() {
  tables::ViewColumnFacts f;
  f.table_id = "tab";
  // The foreign keys c_parent and c_other have the same kind as plain text columns, "physical".
  // What sets them apart is their entry in `targets`.
  f.kinds = {{"c_text", "physical"},   {"c_md", "physical"},    {"c_formula", "formula"},
             {"c_parent", "physical"}, {"c_other", "physical"}, {"c_links", "links"}};
  // The other columns have no entry here, so c_md is the one that a rule on "markdown" can refuse.
  f.formats = {{"c_md", "markdown"}};
  using schema::UIType;
  f.ui_types = {
      {"c_text", UIType::kText},      {"c_md", UIType::kLongText},
      {"c_formula", UIType::kNumber}, {"c_parent", UIType::kUUID},
      {"c_other", UIType::kUUID},     {"c_links", schema::ColumnUIType::FromText("links")}};
  // c_parent and c_links point at "tab", which is table_id, and so meet a self-reference rule.
  // c_other points elsewhere and c_text has no target; the cases below refuse both with the same
  // message.
  f.targets = {{"c_parent", "tab"}, {"c_other", "elsewhere"}, {"c_links", "tab"}};
  // An optional set. Holding one id, it makes other template references fail; reset to nothing, it
  // turns the check off, as a later test shows.
  f.templates = std::set<std::string>{"tpl-1"};
  return f;
}

// Sets just the three common members. Allow and deny lists, options and the self-reference flag
// keep their defaults until the caller fills them in.
DefinitionField Field(std::string key, std::string type, bool required = false) {
  DefinitionField d;
  d.key = std::move(key);
  d.type = std::move(type);
  d.required = required;
  return d;
}

TEST(ModuleConfig, EveryMessageAndTheNormalisedResult) {
  DefinitionField title = Field("title", "column_ref", true);
  // Lets c_text and c_parent through and refuses c_formula, whose kind is "formula".
  title.allowed_field_kinds = {"physical"};
  DefinitionField body = Field("body", "column_ref");
  body.denied_display_formats = {"markdown"};
  DefinitionField number = Field("number", "column_ref");
  number.allowed_ui_types = {"number"};
  DefinitionField parent = Field("parent", "column_ref");
  parent.require_self_reference_fk = true;
  DefinitionField mode = Field("mode", "select");
  // The second option contains a space. The message therefore reads "[a b c]" for two options, and
  // the value "b c" must be accepted as a whole.
  mode.options = {"a", "b c"};
  // "title" is required, so a case aimed at another field has to set it too. "odd" has a type the
  // validator does not support, yet that is reported just when a value is given: the other cases
  // leave it out and never see the message.
  const std::vector<DefinitionField> schema = {title,
                                               body,
                                               number,
                                               parent,
                                               mode,
                                               Field("flag", "boolean"),
                                               Field("cards", "column_refs"),
                                               Field("doc", "template_ref"),
                                               Field("odd", "rating")};
  struct Case {
    std::map<std::string, std::string> settings;
    std::string want;  // the result as key=value lines, or the message
  };
  // With "zeta" and "alpha" both unknown, "alpha" is named, the first in the map's key order. An
  // empty value counts as unset: it fails for "title" and vanishes from the result for "body".
  // Lists are normalised: " c_md ,, c_text, c_md ," is trimmed, loses its empty items and its
  // repeat, and becomes "c_md,c_text" in order of first appearance. " , ," leaves nothing, so
  // "cards" is missing from the result altogether.
  const Case cases[] = {
      {{}, "module_config.title is required"},
      {{{"title", ""}}, "module_config.title is required"},
      {{{"zeta", ""}, {"alpha", "1"}, {"title", "c_text"}}, "unknown module_config key: \"alpha\""},
      {{{"title", "nope"}}, "module_config.title: unknown column id \"nope\""},
      {{{"title", "c_formula"}},
       "module_config.title must reference a column of an allowed field kind (got \"formula\")"},
      {{{"title", "c_text"}, {"body", "c_md"}},
       "module_config.body must reference a column of an allowed display format (got "
       "\"markdown\")"},
      {{{"title", "c_text"}, {"number", "c_text"}},
       "module_config.number must reference a column of an allowed ui_type (got \"text\")"},
      {{{"title", "c_text"}, {"parent", "c_other"}},
       "module_config.parent must reference a foreign-key or link column that targets this "
       "table itself"},
      {{{"title", "c_text"}, {"parent", "c_text"}},
       "module_config.parent must reference a foreign-key or link column that targets this "
       "table itself"},
      {{{"title", "c_text"}, {"mode", "A"}}, "module_config.mode must be one of [a b c]"},
      {{{"title", "c_text"}, {"flag", "True"}}, "module_config.flag must be \"true\" or \"false\""},
      {{{"title", "c_text"}, {"cards", "c_text, c_nope"}},
       "module_config.cards: unknown column id \"c_nope\""},
      {{{"title", "c_text"}, {"doc", "tpl-2"}},
       "module_config.doc must reference a document template bound to this table"},
      {{{"title", "c_text"}, {"odd", "x"}},
       "module_config.odd: unsupported definition field type \"rating\""},
      {{{"title", "c_text"},
        {"body", ""},
        {"parent", "c_links"},
        {"mode", "b c"},
        {"flag", "false"},
        {"cards", " c_md ,, c_text, c_md ,"},
        {"doc", "tpl-1"}},
       "cards=c_md,c_text\ndoc=tpl-1\nflag=false\nmode=b c\nparent=c_links\ntitle=c_text\n"},
      {{{"title", "c_parent"}, {"cards", " , ,"}}, "title=c_parent\n"},
  };
  const tables::ViewColumnFacts facts = DemoFacts();
  for (const Case& c : cases) {
    Result<std::map<std::string, std::string>> r = ValidateModuleConfig(schema, c.settings, facts);
    std::string got;
    if (r.ok()) {
      // A std::map iterates in key order, so the expected text lists keys alphabetically, "cards"
      // before "title", whatever the order of the schema.
      for (const auto& [k, v] : *r) got += k + "=" + v + "\n";
    } else {
      got = r.status().message();
    }
    EXPECT_EQ(got, c.want);
  }
}

// A plug-in's UI type is matched by the text it registered under, in allow
// and deny lists alike, and quoted as that text when refused.
TEST(ModuleConfig, APluginsUITypeMatchesByItsText) {
  tables::ViewColumnFacts facts = DemoFacts();
  // DemoFacts returns a fresh value on each call, so the extra column exists in this test alone.
  facts.kinds["c_rating"] = "physical";
  facts.ui_types["c_rating"] = schema::ColumnUIType::FromText("rating");
  DefinitionField rated = Field("rated", "column_ref");
  rated.allowed_ui_types = {"rating"};
  DefinitionField plain = Field("plain", "column_ref");
  // Mixes the plug-in's text with "links", which DemoFacts also builds from text. c_text passes
  // because "text" is not on the list.
  plain.denied_ui_types = {"rating", "links"};
  struct Case {
    std::map<std::string, std::string> settings;
    std::string want;
  };
  // A refusal by the deny list is worded like one by the allow list, "of an allowed ui_type", so
  // both fields expect the same sentence.
  const Case cases[] = {
      {{{"rated", "c_rating"}}, ""},
      {{{"rated", "c_text"}},
       "module_config.rated must reference a column of an allowed ui_type (got \"text\")"},
      {{{"plain", "c_text"}}, ""},
      {{{"plain", "c_rating"}},
       "module_config.plain must reference a column of an allowed ui_type (got \"rating\")"},
      {{{"plain", "c_links"}},
       "module_config.plain must reference a column of an allowed ui_type (got \"links\")"},
  };
  for (const Case& c : cases) {
    Status st = ValidateModuleConfig({rated, plain}, c.settings, facts).status();
    // Each case sets exactly one key, so the first entry's value is the column under test and is
    // enough to identify a failure.
    EXPECT_EQ(st.ok() ? "" : st.message(), c.want) << c.settings.begin()->second;
  }
}

// Covers edges the large table leaves out: a schema with no required field, a required list, facts
// without a template set, and an empty schema.
TEST(ModuleConfig, OptionalSchemasTemplatesAndRequiredLists) {
  tables::ViewColumnFacts facts = DemoFacts();
  // All optional: nothing in, nothing out.
  Result<std::map<std::string, std::string>> empty =
      ValidateModuleConfig({Field("a", "boolean"), Field("b", "column_refs")}, {}, facts);
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // A required list of only separators counts as absent.
  EXPECT_EQ(ValidateModuleConfig({Field("b", "column_refs", true)}, {{"b", " ,,"}}, facts)
                .status()
                .message(),
            "module_config.b is required");
  // Without a template set any reference passes.
  facts.templates.reset();
  EXPECT_TRUE(ValidateModuleConfig({Field("d", "template_ref")}, {{"d", "whatever"}}, facts).ok());
  // A schema without fields knows no key, even one without a value.
  EXPECT_EQ(ValidateModuleConfig({}, {{"k", ""}}, facts).status().message(),
            "unknown module_config key: \"k\"");
}

}  // namespace
}  // namespace oxvane::viewmodule
