/*
 * Exercises creating, listing, changing and deleting SQL snippets by running the handler's methods
 * on hand-built requests, with a snippet repository over the fixture's metadata store. The setup
 * registers one SQLite data source and adds a second admin, so that the tests can tell ownership
 * apart from role. Requests go through `Call`, which names the data source and the snippet both in
 * the target and in the path parameters.
 */
#include "api/datasources/sql_snippet_handler.h"

#include <gtest/gtest.h>

#include "testing/datasource_handlers_fixture.h"

namespace oxvane::handlers::datasource_testing {
namespace {

class SnippetTest : public DataSourceTest {
 protected:
  void SetUp() override {
    DataSourceTest::SetUp();
    // A fatal assertion in the base setup only returns from that function; without this check the
    // lines below would use members it never set.
    if (HasFatalFailure()) return;
    snippets_ = std::make_unique<metastore::SqlSnippetRepo>(db_);
    h_ = std::make_unique<SqlSnippetHandler>(
        SqlSnippetHandler::Deps{.snippets = *snippets_, .sources = *sources_});
    json::Object b;
    b["name"] = "lite";
    b["db_type"] = "sqlite";
    b["file_path"] = dir_.File("u.db");
    ds_ = Register(b);
    // An admin too, so the 404s this user gets show that the role does not open another user's
    // snippets.
    other_admin_ = AddUser("second@example.com", metastore::Role::kAdmin);
  }

  // An empty `snippet` serves the routes without a snippet ID: `snippetId` is then present but
  // empty.
  Answer Call(Method<SqlSnippetHandler> fn, std::string method, std::string ds, std::string snippet,
              std::string body, const metastore::User& who) {
    admin_testing::Call c;
    c.method = std::move(method);
    c.target = "/datasources/" + ds + "/sql-snippets/" + snippet;
    c.body = std::move(body);
    c.params = {{"id", ds}, {"snippetId", snippet}};
    c.caller = &who;
    return Serve(*h_, fn, c);
  }
  Answer Create(const std::string& ds, const std::string& body, const metastore::User& who) {
    return Call(&SqlSnippetHandler::CreateSnippet, "POST", ds, "", body, who);
  }

  std::unique_ptr<metastore::SqlSnippetRepo> snippets_;
  std::unique_ptr<SqlSnippetHandler> h_;
  std::string ds_;
  metastore::User other_admin_;
};

TEST_F(SnippetTest, CreateChecksBodyAndDataSource) {
  struct Case {
    std::string ds;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  // Blank text counts as missing, and the body `{"name":1}` shows the order of the checks: its
  // wrong type is answered before its absent sql.
  const std::vector<Case> cases = {
      {"", R"({"name":"a","sql":"select 1"})", 404, "not_found", "data source not found"},
      {"", R"({"name":"   ","sql":"select 1"})", 400, "missing_field", "name is required"},
      {"", R"({"name":"a","sql":" \n "})", 400, "missing_field", "sql is required"},
      {"", R"({"name":1})", 400, "invalid_body", "request body is not valid JSON"},
      {"", "", 400, "invalid_body", "request body is not valid JSON"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Only the first case names an unknown data source; its body is valid, so the 404 can come
    // from nothing but that lookup.
    Answer a = Create(i == 0 ? "no-such-ds" : ds_, c.body, admin_);
    EXPECT_EQ(a.status, c.status) << c.body << a.raw;
    EXPECT_EQ(a.ErrorCode(), c.code) << c.body;
    EXPECT_EQ(a.ErrorMessage(), c.message) << c.body;
  }
  // The key `Name` is accepted for `name`, and the blanks around the value are kept: trimming
  // decides only whether a name is empty.
  Answer ok = Create(ds_, R"({"Name":"  spaced  ","sql":"select 1"})", admin_);
  ASSERT_EQ(ok.status, 201) << ok.raw;
  EXPECT_EQ(ok.Text("name"), "  spaced  ");
  EXPECT_EQ(ok.Text("data_source_id"), ds_);
  EXPECT_EQ(ok.Text("created_at"), ok.Text("updated_at"));
  EXPECT_FALSE(ok.body.as_object().contains("user_id"));
}

TEST_F(SnippetTest, OwnersOnlyAndUpdateAnswersTheStoredDataSource) {
  Answer a = Create(ds_, R"({"name":"mine","sql":"select 1"})", admin_);
  ASSERT_EQ(a.status, 201);
  const std::string id = a.Text("id");

  Answer empty = Call(&SqlSnippetHandler::ListSnippets, "GET", ds_, "", "", other_admin_);
  // Compared as raw text, because an empty list has to be `[]` and not null.
  EXPECT_EQ(empty.raw, "{\"snippets\":[]}\n");
  Answer mine = Call(&SqlSnippetHandler::ListSnippets, "GET", ds_, "", "", admin_);
  ASSERT_EQ(mine.List("snippets").size(), 1u);

  // Another user's snippet is unknown to them, even with an invalid body.
  Answer foreign = Call(&SqlSnippetHandler::UpdateSnippet, "PATCH", ds_, id, "{", other_admin_);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.ErrorMessage(), "sql snippet not found");
  EXPECT_EQ(Call(&SqlSnippetHandler::DeleteSnippet, "DELETE", ds_, id, "", other_admin_).status,
            404);

  // The path names a data source that was never registered, yet the update succeeds: the snippet
  // is found by its own ID, and the answer carries the data source it was stored with.
  Answer updated = Call(&SqlSnippetHandler::UpdateSnippet, "PATCH", "some-other-path-id", id,
                        R"({"name":"renamed","sql":"select 2"})", admin_);
  ASSERT_EQ(updated.status, 200) << updated.raw;
  EXPECT_EQ(updated.Text("data_source_id"), ds_);
  EXPECT_EQ(updated.Text("name"), "renamed");
  EXPECT_EQ(updated.Text("created_at"), a.Text("created_at"));
  Answer bad =
      Call(&SqlSnippetHandler::UpdateSnippet, "PATCH", ds_, id, R"({"name":"x","sql":""})", admin_);
  EXPECT_EQ(bad.ErrorMessage(), "sql is required");

  Answer gone = Call(&SqlSnippetHandler::DeleteSnippet, "DELETE", ds_, id, "", admin_);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.raw, "");
  EXPECT_EQ(Call(&SqlSnippetHandler::DeleteSnippet, "DELETE", ds_, id, "", admin_).status, 404);
}

}  // namespace
}  // namespace oxvane::handlers::datasource_testing
