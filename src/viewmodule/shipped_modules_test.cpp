// The view modules shipped in the repository's modules/views: every one loads,
// its browser entry exists, and the settings the demo workspace gives its
// views of that type pass the module's definition schema, while settings the
// module could not work with are refused.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "viewmodule/registry.h"

namespace oxvane::viewmodule {
namespace {

namespace fs = std::filesystem;

// Without OXVANE_SOURCE_DIR the path is taken relative to the working directory, so the tests also
// run from the repository root.
std::string ModulesDir() {
  const char* root = std::getenv("OXVANE_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/modules/views";
}

// One column of a fixture table, as the saved-view check sees it.
struct Col {
  std::string name;
  std::string kind;
  std::string ui_type;
  // Defaults to "plain" so that most rows need three texts. A row with a target has to write the
  // format out, because the values are matched by position.
  std::string format = "plain";
  std::string target;  // the table a foreign-key or links column points to
};

// The facts of a table whose column IDs are "<table>.<name>".
tables::ViewColumnFacts Table(const std::string& table, const std::vector<Col>& cols) {
  // Fills the same maps that the check reads for a real table, so a fixture column passes or fails
  // by the same rules.
  tables::ViewColumnFacts f;
  f.table_id = table;
  for (const Col& c : cols) {
    const std::string id = table + "." + c.name;
    f.kinds[id] = c.kind;
    f.ui_types[id] = schema::ColumnUIType::FromText(c.ui_type);
    f.formats[id] = c.format;
    // Columns without a target get no entry, and the check then reads their target as the empty
    // text, which never equals a fixture's table name.
    if (!c.target.empty()) f.targets[id] = c.target;
  }
  return f;
}

const tables::ViewColumnFacts& Projects() {
  // Built on first use and kept until the program ends, so the case tables below can hold plain
  // pointers to it.
  static const tables::ViewColumnFacts f =
      Table("projects", {{"id", "physical", "text"},
                         {"name", "physical", "text"},
                         {"status", "physical", "text", "label"},
                         {"budget", "physical", "decimal"},
                         {"start_date", "physical", "date"},
                         {"end_date", "physical", "date"},
                         {"description", "physical", "long_text", "markdown"},
                         {"client_id", "physical", "text", "plain", "clients"},
                         {"client_name", "lookup", "text"}});
  return f;
}

const tables::ViewColumnFacts& Tasks() {
  // Several columns are here to be refused: "project_name" (a lookup) and "state" (a formula) as
  // swimlanes, and "attachments" as an extra column. "parent_id" and "predecessor_id" target
  // "tasks" itself, while "project_id" targets "projects", which separates a self reference from
  // any other foreign key.
  static const tables::ViewColumnFacts f =
      Table("tasks", {{"id", "physical", "text"},
                      {"title", "physical", "text"},
                      {"status", "physical", "text", "label"},
                      {"priority", "physical", "text", "label"},
                      {"sort_order", "physical", "decimal"},
                      {"start_date", "physical", "date"},
                      {"due_date", "physical", "date"},
                      {"progress", "physical", "number"},
                      {"color", "physical", "text", "color"},
                      {"description", "physical", "long_text"},
                      {"project_id", "physical", "text", "plain", "projects"},
                      {"parent_id", "physical", "text", "plain", "tasks"},
                      {"predecessor_id", "physical", "text", "plain", "tasks"},
                      {"assignee_id", "physical", "text", "plain", "people"},
                      {"project_name", "lookup", "text"},
                      {"assignee_name", "lookup", "text"},
                      {"state", "formula", "text"},
                      {"attachments", "attachment", "text"}});
  return f;
}

const tables::ViewColumnFacts& Meetings() {
  // The start and end columns are "datetime" here and "date" in the tasks table, so the calendar
  // is tried with both types.
  static const tables::ViewColumnFacts f = Table("meetings", {{"id", "physical", "text"},
                                                              {"title", "physical", "text"},
                                                              {"starts_at", "physical", "datetime"},
                                                              {"ends_at", "physical", "datetime"},
                                                              {"location", "physical", "text"}});
  return f;
}

// Settings by column name; each value naming a column of the table becomes
// that column's ID, other values pass as they are.
std::map<std::string, std::string> Settings(const tables::ViewColumnFacts& t,
                                            const std::map<std::string, std::string>& by_name) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : by_name) {
    std::string v;
    size_t start = 0;
    // The bound includes the size so that an empty value or one ending in a comma still gets its
    // last, empty part. For "assignee_name,status" the first comma is at 13 and the next start is
    // 14; the second part ends at the size, 20, and start 21 ends the loop.
    while (start <= value.size()) {
      // When no comma is left, find returns npos and the minimum turns it into the end of the
      // value.
      const size_t comma = std::min(value.find(',', start), value.size());
      const std::string part = value.substr(start, comma - start);
      const std::string id = t.table_id + "." + part;
      if (!v.empty()) v += ",";
      // "status" becomes "tasks.status", while "month" or "true" stays, as the table has no such
      // column. An option with the same text as a column would be rewritten too, so fixture
      // columns must not be named like one.
      v += t.kinds.count(id) ? id : part;
      start = comma + 1;
    }
    out[key] = v;
  }
  return out;
}

// Loads the modules once for the whole suite and shares the registry and the captured log between
// the tests. The tests only read them, so their order does not matter.
class ShippedModules : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Load succeeds even if single modules fail, and the reasons appear only in the log, so the
    // lines are collected for the first test to search. The sink needs no capture because the text
    // is a static member.
    log::SetSinkForTesting([](std::string_view l) { log_text_ += std::string(l) + "\n"; });
    Result<std::unique_ptr<Registry>> r = Load(Context::Background(), ModulesDir());
    // Removed before the assertion below, which returns from this function on failure and would
    // otherwise leave the sink in place.
    log::SetSinkForTesting(nullptr);
    ASSERT_TRUE(r.ok()) << r.status().message();
    // Ownership passes to the raw static pointer, and TearDownTestSuite deletes it.
    registry_ = std::move(*r).release();
  }
  static void TearDownTestSuite() {
    // Also fine after a failed load: the pointer is then still null, and deleting null does
    // nothing.
    delete registry_;
    registry_ = nullptr;
  }

  static const Module& Get(std::string_view view_type) {
    const Module* m = registry_->Find(view_type);
    // Throws because the fatal GoogleTest assertions can only be used in functions returning void.
    // The message names the view type, where a null reference would just crash.
    if (m == nullptr) throw std::runtime_error("no module for " + std::string(view_type));
    return *m;
  }

  static inline Registry* registry_ = nullptr;
  static inline std::string log_text_;
};

TEST_F(ShippedModules, EveryModuleLoadsWithItsBrowserEntry) {
  // Both texts are parts of the log lines written in registry.cpp. If the wording changes there,
  // it has to change here too, or these two expectations pass whatever happens.
  EXPECT_THAT(log_text_, ::testing::Not(::testing::HasSubstr("skipping")));
  EXPECT_THAT(log_text_, ::testing::Not(::testing::HasSubstr("loses view_type")));
  std::vector<std::string> dirs;
  for (const fs::directory_entry& e : fs::directory_iterator(ModulesDir())) {
    // Plain files next to the module directories are left out, since they are not modules.
    if (e.is_directory()) dirs.push_back(e.path().filename().string());
  }
  // Catches any subdirectory that did not end up in the registry, whatever the reason, including
  // one that was passed over without a log line.
  EXPECT_EQ(registry_->Size(), dirs.size());
  // Names the types that must be there; a further module may be added without touching this list,
  // as the count above follows the directory.
  for (std::string_view type : {"kanban", "calendar", "gantt", "wiki", "cms", "documents"}) {
    SCOPED_TRACE(type);
    ASSERT_NE(registry_->Find(type), nullptr);
  }
  for (const Module* m : registry_->Modules()) {
    const Manifest& mf = m->manifest();
    SCOPED_TRACE(mf.id);
    const fs::path frontend = fs::path(m->dir()) / "frontend";
    // This expectation does not end the test, so one run reports the missing entries of all
    // modules.
    EXPECT_TRUE(fs::is_regular_file(frontend / mf.frontend.entry));
    // Every relative import of a browser file names a file beside it, or
    // the element never gets defined.
    for (const fs::directory_entry& f : fs::recursive_directory_iterator(frontend)) {
      if (f.path().extension() != ".js") continue;
      std::ifstream in(f.path());
      // The extra parentheses around the first argument keep the line from being read as the
      // declaration of a function.
      const std::string js((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Matches the "from" form with a path starting in "./" or "../" and captures the path
      // without its quotes: from './card.js' gives "./card.js". Imports by a bare name are not
      // relative and do not match. It is static because compiling a regex for each file would be
      // wasteful.
      static const std::regex kImport(R"re(\bfrom\s+['"](\.{1,2}/[^'"]+)['"])re");
      // The iterator refers to the text it searches, so the file's contents are kept in a named
      // string for the whole loop.
      for (auto it = std::sregex_iterator(js.begin(), js.end(), kImport);
           it != std::sregex_iterator(); ++it) {
        // The path is resolved against the importing file's own directory, not the frontend root,
        // so files in subdirectories are judged as a browser would.
        EXPECT_TRUE(fs::is_regular_file(f.path().parent_path() / (*it)[1].str()))
            << f.path() << " imports " << (*it)[1];
      }
    }
    // Comparing pointers also proves the ids distinct: with a repeated id, FindByID would return
    // the first module for both, and the second would fail here.
    EXPECT_EQ(registry_->FindByID(mf.id), m);
    // A custom element name: lower case, starting with a letter, with a hyphen.
    EXPECT_THAT(mf.frontend.view_tag, ::testing::MatchesRegex("[a-z][a-z0-9]*-[a-z0-9-]*"));
    EXPECT_FALSE(mf.label.empty());
    // Has to be a fatal assertion, since the next line dereferences the optional.
    ASSERT_TRUE(mf.definition_schema.has_value());
    EXPECT_FALSE(mf.definition_schema->empty());
  }
}

// Takes each demo view through the real manifest of its type, so tightening a definition schema
// fails here before it breaks a demo view.
TEST_F(ShippedModules, SettingsOfTheDemoViewsPass) {
  struct Case {
    std::string view;
    std::string view_type;
    const tables::ViewColumnFacts* table;
    std::map<std::string, std::string> settings;  // column names for column references
  };
  // Values are written as they come out of normalisation, for example "assignee_name,status"
  // without spaces or repeats. Otherwise the comparison with the input below would fail although
  // the settings are accepted. Both gantt rows are needed: the projects row leaves the optional
  // parent, predecessor and progress out, the tasks row sets them.
  const Case cases[] = {
      {"Project board",
       "kanban",
       &Projects(),
       {{"swimlane_column_id", "status"},
        {"title_column_id", "name"},
        {"description_column_id", "client_name"}}},
      {"Task board",
       "kanban",
       &Tasks(),
       {{"swimlane_column_id", "status"},
        {"order_column_id", "sort_order"},
        {"title_column_id", "title"},
        {"description_column_id", "project_name"},
        {"label_column_id", "priority"}}},
      {"Roadmap",
       "gantt",
       &Projects(),
       {{"start_column_id", "start_date"},
        {"end_column_id", "end_date"},
        {"title_column_id", "name"},
        {"group_column_id", "client_name"},
        {"color_column_id", "status"},
        {"default_zoom", "quarter"}}},
      {"Schedule",
       "gantt",
       &Tasks(),
       {{"start_column_id", "start_date"},
        {"end_column_id", "due_date"},
        {"title_column_id", "title"},
        {"group_column_id", "project_name"},
        {"parent_column_id", "parent_id"},
        {"predecessor_column_id", "predecessor_id"},
        {"progress_column_id", "progress"},
        {"color_column_id", "color"},
        {"extra_column_ids", "assignee_name,status"},
        {"show_duration", "true"},
        {"default_zoom", "month"}}},
      {"Deadlines",
       "calendar",
       &Tasks(),
       {{"start_column_id", "start_date"},
        {"end_column_id", "due_date"},
        {"title_column_id", "title"}}},
      {"Meeting calendar",
       "calendar",
       &Meetings(),
       {{"start_column_id", "starts_at"},
        {"end_column_id", "ends_at"},
        {"title_column_id", "title"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    // Kept in a variable because it serves twice, as the input and as the expected result.
    const std::map<std::string, std::string> settings = Settings(*c.table, c.settings);
    Result<std::map<std::string, std::string>> got =
        Get(c.view_type).ValidateConfig(settings, *c.table);
    ASSERT_TRUE(got.ok()) << got.status().message();
    // Stored as sent: the demo compares what it reads back with what it sent.
    EXPECT_EQ(*got, settings);
  }
}

// The counterpart of the test above: each row breaks a rule of the module's schema and gives the
// full message expected for it.
TEST_F(ShippedModules, SettingsTheModulesCannotWorkWithAreRefused) {
  struct Case {
    std::string view_type;
    const tables::ViewColumnFacts* table;
    std::map<std::string, std::string> settings;
    std::string error;
  };
  // Only the first refusal is reported, so a row sets the required fields correctly unless they
  // are its subject. "project_id" fails as a parent because its target is "projects", and "title"
  // as a predecessor because it has no target at all. "Month" shows that options are compared with
  // regard to case. In "status,attachments" the first column passes and the second is refused,
  // which shows that the check goes through the whole list.
  const Case cases[] = {
      // A card move writes the lane and the order, so both must be stored columns.
      {"kanban", &Tasks(), {}, "module_config.swimlane_column_id is required"},
      {"kanban",
       &Tasks(),
       {{"swimlane_column_id", "project_name"}},
       "module_config.swimlane_column_id must reference a column of an allowed field kind (got "
       "\"lookup\")"},
      {"kanban",
       &Tasks(),
       {{"swimlane_column_id", "state"}},
       "module_config.swimlane_column_id must reference a column of an allowed field kind (got "
       "\"formula\")"},
      {"kanban",
       &Tasks(),
       {{"swimlane_column_id", "status"}, {"order_column_id", "title"}},
       "module_config.order_column_id must reference a column of an allowed ui_type (got "
       "\"text\")"},
      {"kanban",
       &Tasks(),
       {{"swimlane_column_id", "status"}, {"lanes", "a,b"}},
       "unknown module_config key: \"lanes\""},
      // Entries are laid out by date.
      {"calendar",
       &Tasks(),
       {{"title_column_id", "title"}},
       "module_config.start_column_id is required"},
      {"calendar",
       &Tasks(),
       {{"start_column_id", "title"}},
       "module_config.start_column_id must reference a column of an allowed ui_type (got "
       "\"text\")"},
      {"calendar",
       &Meetings(),
       {{"start_column_id", "starts_at"}, {"end_column_id", "location"}},
       "module_config.end_column_id must reference a column of an allowed ui_type (got \"text\")"},
      // Bars need both ends; parents and predecessors are rows of the same chart.
      {"gantt",
       &Tasks(),
       {{"start_column_id", "start_date"}},
       "module_config.end_column_id is required"},
      {"gantt",
       &Tasks(),
       {{"start_column_id", "start_date"},
        {"end_column_id", "due_date"},
        {"parent_column_id", "project_id"}},
       "module_config.parent_column_id must reference a foreign-key or link column that targets "
       "this table itself"},
      {"gantt",
       &Tasks(),
       {{"start_column_id", "start_date"},
        {"end_column_id", "due_date"},
        {"predecessor_column_id", "title"}},
       "module_config.predecessor_column_id must reference a foreign-key or link column that "
       "targets this table itself"},
      {"gantt",
       &Tasks(),
       {{"start_column_id", "start_date"},
        {"end_column_id", "due_date"},
        {"progress_column_id", "status"}},
       "module_config.progress_column_id must reference a column of an allowed ui_type (got "
       "\"text\")"},
      {"gantt",
       &Tasks(),
       {{"start_column_id", "start_date"},
        {"end_column_id", "due_date"},
        {"default_zoom", "Month"}},
       "module_config.default_zoom must be one of [week month quarter year]"},
      {"gantt",
       &Tasks(),
       {{"start_column_id", "start_date"}, {"end_column_id", "due_date"}, {"show_duration", "yes"}},
       "module_config.show_duration must be \"true\" or \"false\""},
      {"gantt",
       &Tasks(),
       {{"start_column_id", "start_date"},
        {"end_column_id", "due_date"},
        {"extra_column_ids", "status,attachments"}},
       "module_config.extra_column_ids must reference a column of an allowed field kind (got "
       "\"attachment\")"},
  };
  for (const Case& c : cases) {
    // The rows have no name, so the expected message identifies the one that failed.
    SCOPED_TRACE(c.error);
    // "lanes" and "a,b" name no column of the table, so they reach the check unchanged.
    Result<std::map<std::string, std::string>> got =
        Get(c.view_type).ValidateConfig(Settings(*c.table, c.settings), *c.table);
    // Fatal, because a row that is accepted has no message to compare; the rows after it are then
    // not run.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.error);
  }
}

}  // namespace
}  // namespace oxvane::viewmodule
