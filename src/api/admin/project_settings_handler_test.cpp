/*
 * Checks the project-settings handler against a real metadata store. A table of failing requests
 * covers bad bodies, refused languages and a missing table, each with its own store. A second test
 * writes a language and reads it back through the handler, so its steps depend on their order.
 */
#include "api/admin/project_settings_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/handler_test_fixture.h"

namespace oxvane::handlers {
namespace {

using namespace admin_testing;  // NOLINT(build/namespaces)

using SettingsMethod = handlers::Method<ProjectSettingsHandler>;

// Sends no path parameters and names no caller, unlike the group tests.
Answer Do(ProjectSettingsHandler& h, SettingsMethod fn, std::string method, std::string body = {}) {
  return Serve(h, fn, std::move(method), "/api/v1/project-settings", std::move(body));
}

TEST(ProjectSettingsHandlerTest, FailureTable) {
  const std::string kLocales = "default_locale must be one of: de, en, it, fr, es";
  struct Case {
    std::string name;
    SettingsMethod fn;
    std::string method;
    std::string body;
    // SQL run before the request to make the store fail; empty leaves the store intact.
    std::string break_sql;
    int status;
    std::string code;
    std::string message;  // the start of the message
  };
  // A number is a bad body, while a missing key or "EN" is a readable body with a refused value;
  // the two kinds get different codes.
  const std::vector<Case> cases = {
      {"empty body", &ProjectSettingsHandler::UpdateProjectSettings, "PUT", "", "", 400,
       "invalid_body", "request body is not valid JSON"},
      {"wrong type", &ProjectSettingsHandler::UpdateProjectSettings, "PUT",
       R"({"default_locale":1})", "", 400, "invalid_body", "request body is not valid JSON"},
      {"upper case", &ProjectSettingsHandler::UpdateProjectSettings, "PUT",
       R"({"default_locale":"EN"})", "", 400, "invalid_field", kLocales},
      {"missing key", &ProjectSettingsHandler::UpdateProjectSettings, "PUT", "{}", "", 400,
       "invalid_field", kLocales},
      {"unknown language", &ProjectSettingsHandler::UpdateProjectSettings, "PUT",
       R"({"default_locale":"pt"})", "", 400, "invalid_field", kLocales},
      {"store fails", &ProjectSettingsHandler::UpdateProjectSettings, "PUT",
       R"({"default_locale":"fr"})", "DROP TABLE project_settings", 500, "update_failed",
       "set default locale: "},
      {"read fails", &ProjectSettingsHandler::GetProjectSettings, "GET", "",
       "DROP TABLE project_settings", 500, "lookup_failed", "get default locale: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case, since a dropped table would make the later ones fail too.
    TestMeta meta;
    ProjectSettingsHandler h({meta.project_settings});
    if (!c.break_sql.empty()) meta.Exec(c.break_sql);
    Answer a = Do(h, c.fn, c.method, c.body);
    ExpectError(a, c.status, c.code, c.message);
  }
}

TEST(ProjectSettingsHandlerTest, StoresTheLanguage) {
  TestMeta meta;
  ProjectSettingsHandler h({meta.project_settings});
  // Nothing has been stored yet, so this is the default.
  EXPECT_EQ(Do(h, &ProjectSettingsHandler::GetProjectSettings, "GET").raw,
            "{\"default_locale\":\"en\"}\n");

  Answer put =
      Do(h, &ProjectSettingsHandler::UpdateProjectSettings, "PUT", R"({"default_locale":"fr"})");
  EXPECT_EQ(put.status, 204);
  // An update answers without a body, so the stored value has to be read back separately.
  EXPECT_EQ(put.raw, "");
  EXPECT_EQ(Do(h, &ProjectSettingsHandler::GetProjectSettings, "GET").Text("default_locale"), "fr");

  // Keys match regardless of letter case, as in every request body.
  EXPECT_EQ(
      Do(h, &ProjectSettingsHandler::UpdateProjectSettings, "PUT", R"({"Default_Locale":"de"})")
          .status,
      204);
  // Reads "de" and not the earlier "fr", which shows that the differently cased key was matched
  // and not just ignored.
  EXPECT_EQ(Do(h, &ProjectSettingsHandler::GetProjectSettings, "GET").Text("default_locale"), "de");
}

}  // namespace
}  // namespace oxvane::handlers
