// Names, labels, e-mail addresses and target addresses are stored only up to
// their length limits, on every route that stores one, over the whole server.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/records_fixture.h"
#include "wire/json_body.h"

namespace oxvane::handlers::records_testing {
namespace {

// Sends each route in a table of cases two values, one character over its limit and one exactly at
// it, and checks that the first is refused with the field and limit named while the second is
// accepted. The base fixture supplies the server and the administrator's token; `SetUp` adds one
// table whose id the table-bound routes need. `Chars` builds the value at the limit, `JSONText`
// quotes it, and the result is formatted into the case's body template.
class NameLimitsTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    RecordsServerTest::SetUp();
    // A fatal failure or skip in the base `SetUp` returns only from that call, so it has to be
    // checked again before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    UserExec("CREATE TABLE " + Q("docs") + " (id INTEGER PRIMARY KEY, title TEXT)");
    // Must follow the CREATE TABLE, or the table would have no id to look up.
    ids_ = Sync();
  }
  std::map<std::string, std::string> ids_;
};

// `count` copies of a character.
std::string Chars(size_t count, std::string_view ch) {
  // A character may take several bytes in UTF-8, which the `std::string(count, char)` constructor
  // cannot repeat: three "é" make six bytes.
  std::string out;
  for (size_t i = 0; i < count; ++i) out += ch;
  return out;
}

// The result carries its own quotes, so the templates leave the placeholder unquoted.
std::string JSONText(std::string_view s) { return json::Write(json::Value(s)); }

TEST_P(NameLimitsTest, EveryStoredNameIsCapped) {
  const std::string table = ids_["docs"];
  const std::string title = Columns(table)["title"].id;
  const std::string ds = "/api/v1/datasources/" + ds_id_;
  struct Case {
    std::string method;
    std::string path;
    std::string body;  // "{}" stands for the measured value, as JSON text
    std::string field;
    size_t max;
    std::string fits;         // one character to fill the largest value that fits with
    std::string ending = {};  // ASCII the fitting value ends with (an address needs its "@")
  };
  // Bodies are fmt templates: doubled braces come out as single ones, so `{{"name":{}}}` with "ab"
  // gives `{"name":"ab"}`. The template case splices the table id into its format string, which
  // works only while the id holds no braces.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/auth/tokens", R"({{"name":{}}})", "name", wire::kMaxNameChars, "é"},
      {"POST", "/api/v1/auth/users",
       R"({{"email":{},"password":"long enough pw","role":"viewer"}})", "email",
       wire::kMaxEmailChars, "é", "@example.com"},
      {"POST", "/api/v1/groups", R"({{"name":{}}})", "name", wire::kMaxNameChars, "é"},
      {"POST", "/api/v1/datasources",
       R"({{"name":{},"db_type":"postgres","host":"db","database":"d","username":"u"}})", "name",
       wire::kMaxNameChars, "é"},
      {"POST", "/api/v1/datasources",
       R"({{"name":"pg","db_type":"postgres","host":{},"database":"d","username":"u"}})", "host",
       wire::kMaxEmailChars, "h"},
      {"POST", ds + "/sql-snippets", R"({{"name":{},"sql":"SELECT 1"}})", "name",
       wire::kMaxNameChars, "é"},
      {"POST", "/api/v1/tables/" + table + "/views", R"({{"name":{},"view_type":"grid"}})", "name",
       wire::kMaxNameChars, "é"},
      {"POST", "/api/v1/tables/" + table + "/columns/formula",
       R"({{"name":{},"expression":"1 + 1"}})", "name", wire::kMaxNameChars, "é"},
      {"POST", "/api/v1/tables/" + table + "/columns", R"({{"name":{},"ui_type":"text"}})", "name",
       wire::kMaxNameChars, "x"},
      {"PUT", "/api/v1/tables/" + table + "/columns/" + title + "/display-name",
       R"({{"display_name":{}}})", "display_name", wire::kMaxNameChars, "ü"},
      {"POST", ds + "/tables", R"({{"table_name":{},"columns":[{{"name":"a","ui_type":"text"}}]}})",
       "table_name", wire::kMaxNameChars, "t"},
      {"POST", "/api/v1/scripts-admin", R"({{"name":{},"code":"1"}})", "name", wire::kMaxNameChars,
       "é"},
      {"POST", "/api/v1/attachment-folders", R"({{"name":{}}})", "name", wire::kMaxNameChars, "é"},
      {"POST", "/api/v1/document-templates-admin",
       R"({{"name":{},"table_id":")" + table + R"(","content":"<p>x</p>"}})", "name",
       wire::kMaxNameChars, "é"},
      {"POST", "/api/v1/remote/connections",
       R"({{"name":{},"url":"https://remote.example","token":"t"}})", "name", wire::kMaxNameChars,
       "é"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.field);
    const std::string refused =
        fmt::format("{} must be at most {} characters long", c.field, c.max);
    // The e-mail case sends no "@" here and still expects the length message, so length has to be
    // judged before the address's form.
    Reply over = Call(c.method, c.path,
                      fmt::format(fmt::runtime(c.body), JSONText(std::string(c.max + 1, 'a'))),
                      admin_token_);
    EXPECT_EQ(over.status, 400) << over.raw.body;
    EXPECT_EQ(over.Code(), "invalid_field");
    EXPECT_EQ(over.Message(), refused);
    // Characters are counted, not bytes.
    Reply fits = Call(c.method, c.path,
                      fmt::format(fmt::runtime(c.body),
                                  JSONText(Chars(c.max - c.ending.size(), c.fits) + c.ending)),
                      admin_token_);
    // Any 2xx passes, as some routes create and others change. With "é" the value has about twice
    // as many bytes as characters, so a byte count would refuse it.
    EXPECT_LT(fits.status, 300) << fits.raw.body;
  }
  // Addresses have a limit of their own; names are measured on renames too.
  Reply hook = Call("POST", ds + "/webhooks",
                    fmt::format(R"({{"target_url":{},"events":["record.created"]}})",
                                JSONText("https://hooks.example/" + std::string(2048, 'p'))),
                    admin_token_);
  // The prefix adds 22 characters to the 2048, 2070 in all.
  EXPECT_EQ(hook.Message(), "target_url must be at most 2048 characters long");
  Reply group = Call("POST", "/api/v1/groups", R"({"name":"short"})", admin_token_);
  ASSERT_EQ(group.status, 201) << group.raw.body;
  // The group is created with a short name first, so only the rename can trigger the refusal.
  Reply renamed =
      Call("PATCH", "/api/v1/groups/" + std::string(group.Obj().at("id").get_string()),
           fmt::format(R"({{"name":{}}})", JSONText(std::string(201, 'g'))), admin_token_);
  EXPECT_EQ(renamed.Message(), "name must be at most 200 characters long");
}

// The table and column cases create identifiers as long as the limit, which SQLite accepts;
// PostgreSQL by default cuts them at 63 bytes and MySQL stops at 64 characters.
INSTANTIATE_TEST_SUITE_P(Databases, NameLimitsTest, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::records_testing
