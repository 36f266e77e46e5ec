// The formula preview over loopback HTTP on each database: the add route's
// refusal, the names the compiled program uses, and the values on the first
// records of the list, written as the list writes a stored formula's cells.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/records_fixture.h"

namespace oxvane::handlers::records_testing {
namespace {

// owners(id, name); budgets(id, owner_id -> owners, budget) with seven rows,
// so the preview's five are the first by key; and a table of an odd name
// with a composite key.
class FormulaPreviewTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    RecordsServerTest::SetUp();
    // The base SetUp returning early ends only that function, so a skipped or failed start has to
    // be noticed here before SQL is sent.
    if (HasFatalFailure() || IsSkipped()) return;
    // Owners is created, and below filled, ahead of budgets, whose foreign key refers to it.
    UserExec("CREATE TABLE " + Q("owners") + " (id INTEGER PRIMARY KEY, name VARCHAR(40))");
    Created("owners");
    UserExec("CREATE TABLE " + Q("budgets") +
             " (id INTEGER PRIMARY KEY, owner_id INTEGER, budget INTEGER, FOREIGN KEY "
             "(owner_id) REFERENCES " +
             (type_ == "sqlite" ? T("owners") : Q("owners")) + " (id))");
    Created("budgets");
    UserExec("CREATE TABLE " + Q("odd name-x") +
             " (a INTEGER NOT NULL, b VARCHAR(10) NOT NULL, qty INTEGER, PRIMARY KEY (a, b))");
    Created("odd name-x");
    UserExec("INSERT INTO " + Q("owners") + " (id, name) VALUES (1, 'ada'), (2, 'bo')");
    // Inserted out of key order: the list's default order is by key.
    UserExec("INSERT INTO " + Q("budgets") +
             " (id, owner_id, budget) VALUES (7, 1, 700), (3, 2, 300), (1, 1, 100), (5, NULL, "
             "NULL), (2, 2, 250), (6, 1, 600), (4, 1, 40)");
    UserExec("INSERT INTO " + Q("odd name-x") +
             " (a, b, qty) VALUES (2, 'x', 5), (1, 'z', 1), (1, 'y', 3)");
    // Maps base names to table IDs; Table and Col read it, so both work only after this
    // assignment.
    ids_ = Sync();
    Reply lookup = Call("POST", Table("budgets") + "/columns/lookup",
                        json::Write(json::Object{{"name", "owner"},
                                                 {"fk_column_id", Col("budgets", "owner_id")},
                                                 {"target_column_id", Col("owners", "name")}}),
                        admin_token_);
    ASSERT_EQ(lookup.status, 201) << lookup.raw.body;
  }

  // `operator[]` gives an unknown base name an empty ID instead of failing, so a typo shows up as
  // a wrong path in the server's answer.
  std::string Table(const std::string& base) { return "/api/v1/tables/" + ids_[base]; }
  std::string Col(const std::string& table, const std::string& column) {
    return Columns(ids_[table])[column].id;
  }
  Reply Preview(const std::string& table_path, const std::string& expression,
                const std::string& token) {
    return Call("POST", table_path + "/columns/formula/preview",
                json::Write(json::Object{{"expression", expression}}), token);
  }
  // The add route's answer to storing `expression` as column `name`.
  Reply Add(const std::string& base, const std::string& name, const std::string& expression) {
    return Call("POST", Table(base) + "/columns/formula",
                json::Write(json::Object{{"name", name}, {"expression", expression}}),
                admin_token_);
  }

  std::map<std::string, std::string> ids_;
};

// "name" for a read, "name/args" for a call, each "@from-to".
std::vector<std::string> Names(const Reply& r) {
  std::vector<std::string> out;
  const json::Value* names = r.Obj().if_contains("names");
  // A missing or malformed list yields a marker no case expects, so it cannot pass for the empty
  // list of a refused expression.
  if (names == nullptr || !names->is_array()) return {"<no names>"};
  for (const json::Value& n : names->get_array()) {
    const json::Object& o = n.get_object();
    std::string s(o.at("name").get_string());
    // A call of `ROUND` with two arguments at bytes 0 to 5 becomes `ROUND/2@0-5`; a variable,
    // whose `args` is null, becomes `qty@0-3`.
    if (!o.at("args").is_null()) s += "/" + json::Write(o.at("args"));
    s += "@" + json::Write(o.at("from")) + "-" + json::Write(o.at("to"));
    out.push_back(s);
  }
  return out;
}

// Each row as "<key>=<value>", both as written.
std::vector<std::string> Rows(const Reply& r) {
  std::vector<std::string> out;
  const json::Value* rows = r.Obj().if_contains("rows");
  // The marker again keeps a missing list apart from an empty one, which refused cases expect.
  if (rows == nullptr || !rows->is_array()) return {"<no rows>"};
  for (const json::Value& row : rows->get_array()) {
    out.push_back(json::Write(row.get_object().at("key")) + "=" +
                  json::Write(row.get_object().at("value")));
  }
  return out;
}

TEST_P(FormulaPreviewTest, AnswersTheAddRoutesVerdictTheProgramsNamesAndTheFirstValues) {
  struct Case {
    std::string name;
    std::string table;
    std::string expression;
    // Store the expression as a formula column and expect the preview's
    // values to be the list's first five cells of it, written alike.
    bool same_as_stored = false;
    // The refusal the add route answers; "" when it stores the expression.
    bool refused = false;
    std::vector<std::string> names;
    std::vector<std::string> rows;  // checked unless same_as_stored or refused
  };
  // Positions count bytes of the expression itself, not of the escaped C++ literal: in the lookup
  // case `string` starts at byte 31. `ROUND` and `round` differ: the first is an unknown function,
  // stored and null when run, the second a builtin refused for its argument count. In the
  // composite-key case the rows come as (1, y), (1, z), (2, x), so qty 3, 1, 5 gives 4, 2, 6.
  const std::vector<Case> cases = {
      {"the values of a valid expression on the first records by key",
       "budgets",
       "budget * 2",
       true,
       false,
       {"budget@0-6"},
       {}},
      {"values of texts and of a lookup, as the list writes them",
       "budgets",
       "upper(owner ?? \"none\") + \" \" + string(id)",
       true,
       false,
       {"upper/1@0-5", "owner@6-11", "string/1@31-37", "id@38-40"},
       {}},
      {"an unknown column is named and reads as null",
       "budgets",
       "budgt * 2",
       false,
       false,
       {"budgt@0-5"},
       {R"({"id":1}=null)", R"({"id":2}=null)", R"({"id":3}=null)", R"({"id":4}=null)",
        R"({"id":5}=null)"}},
      {"the issue's example: an unknown function is stored and its run fails",
       "budgets",
       "ROUND(budgt * 1.19, 2)",
       false,
       false,
       {"ROUND/2@0-5", "budgt@6-11"},
       {R"({"id":1}=null)", R"({"id":2}=null)", R"({"id":3}=null)", R"({"id":4}=null)",
        R"({"id":5}=null)"}},
      {"a builtin with the wrong number of arguments is refused as the add route refuses it",
       "budgets",
       "round(budget * 1.19, 2)",
       false,
       true,
       {},
       {}},
      {"a syntax error", "budgets", "budget *", false, true, {}, {}},
      {"a composite key under the list's names, on a table of an odd name",
       "odd name-x",
       "qty + 1",
       false,
       false,
       {"qty@0-3"},
       {R"({"a":1,"b":"y"}=4)", R"({"a":1,"b":"z"}=2)", R"({"a":2,"b":"x"}=6)"}},
  };
  // Raised for refused cases as well, so each case tries a column name of its own.
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The preview runs before the add, so its values cannot come from the stored column.
    Reply p = Preview(Table(c.table), c.expression, admin_token_);
    ASSERT_EQ(p.status, 200) << p.raw.body;
    EXPECT_EQ(Names(p), c.names);
    const std::string column = "stored" + std::to_string(stored++);
    Reply added = Add(c.table, column, c.expression);
    if (c.refused) {
      // The preview reports a refusal inside a 200 answer, the add route as a 400; both must carry
      // the same message.
      ASSERT_EQ(added.status, 400) << added.raw.body;
      ASSERT_TRUE(p.Obj().at("error").is_string()) << p.raw.body;
      EXPECT_EQ(p.Obj().at("error").get_string(), added.Message());
      EXPECT_EQ(Rows(p), std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(added.status, 201) << added.raw.body;
    EXPECT_TRUE(p.Obj().at("error").is_null()) << p.raw.body;
    if (!c.same_as_stored) {
      EXPECT_EQ(Rows(p), c.rows);
      continue;
    }
    // Five matches kFormulaPreviewRows; with another limit the two lists could differ in length.
    Reply list = Get(Table(c.table) + "/records?limit=5");
    ASSERT_EQ(list.status, 200) << list.raw.body;
    std::vector<std::string> want;
    for (const json::Value& r : list.Records()) {
      const json::Object& o = r.get_object();
      // Builds the text Rows makes: for `budget * 2`, record 1 with budget 100 has the key
      // {"id":1} and the value 200.
      want.push_back(json::Write(json::Object{{"id", o.at("id")}}) + "=" +
                     json::Write(o.at(column)));
    }
    // Without this, an empty list and an empty preview would compare equal.
    ASSERT_EQ(want.size(), 5u);
    EXPECT_EQ(Rows(p), want);
  }
}

TEST_P(FormulaPreviewTest, RefusesWhatTheAddRouteRefusesBeforeReadingAnything) {
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string token;
    int status;
    std::string code;
  };
  const std::string budgets = Table("budgets") + "/columns/formula/preview";
  const std::string body = json::Write(json::Object{{"expression", "budget"}});
  // Each case breaks one thing and keeps the rest valid, so the expected code points at that one
  // thing. An empty token stands for no caller.
  const std::vector<Case> cases = {
      {"a caller who is no administrator", budgets, body, viewer_token_, 403, "forbidden"},
      {"no caller", budgets, body, "", 401, "not_authenticated"},
      {"an unknown table", "/api/v1/tables/no-such-table/columns/formula/preview", body,
       admin_token_, 404, "not_found"},
      {"no expression", budgets, "{}", admin_token_, 400, "missing_field"},
      {"a body that is no object", budgets, "[1]", admin_token_, 400, "invalid_body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses Call directly, since Preview would wrap the text into a valid body and `{}` or `[1]`
    // could not be sent.
    Reply r = Call("POST", c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    // The status alone would not tell `missing_field` from `invalid_body`, both 400.
    EXPECT_EQ(r.Code(), c.code) << r.raw.body;
  }
}

// Runs each test once per database; the parameter doubles as the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Databases, FormulaPreviewTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::records_testing
