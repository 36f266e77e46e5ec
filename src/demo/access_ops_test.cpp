// The access section against a scripted API: which permission writes it
// sends, in what form, and which answers become problems or end the run.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo/seeder.h"
#include "demo/values.h"
#include "testing/scripted_api.h"

namespace oxvane::demo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs SeedAccess against canned HTTP answers and checks the requests it makes, the German log it
// prints and the errors that stop it. The level lists below state what each group should end up
// with. They serve both as server answers that need no write and as the expected body of a PUT.
// The fixture registers one table per name here, with the id "t-" plus the name, because
// permissions travel by table id while lists, log and errors use names.
constexpr std::string_view kTables[] = {"blog_posts", "clients",  "contacts",     "invoice_items",
                                        "invoices",   "meetings", "people",       "projects",
                                        "services",   "tasks",    "time_entries", "wiki_pages"};

// {"permissions": [...]} of table:level pairs, tables named "t-<name>".
std::string Permissions(const std::vector<std::pair<std::string, std::string>>& levels) {
  json::Array list;
  for (const auto& [table, level] : levels) {
    list.push_back(json::Object{{"meta_table_id", "t-" + table}, {"permission", level}});
  }
  return json::Write(json::Object{{"permissions", std::move(list)}});
}

// Must match the levels SeedAccess wants for Finance, or the unchanged cases turn into writes. The
// seven entries are the "7 Tabellen" in the expected log.
const std::vector<std::pair<std::string, std::string>> kFinance = {
    {"clients", "read"},  {"invoice_items", "write"}, {"invoices", "write"},   {"people", "read"},
    {"projects", "read"}, {"services", "read"},       {"time_entries", "read"}};
const std::vector<std::pair<std::string, std::string>> kMarketing = {
    {"blog_posts", "write"}, {"clients", "read"}, {"contacts", "write"}, {"wiki_pages", "read"}};
// Names all twelve tables, with "none" spelled out for the two invoice tables, since the PUT body
// has to carry those entries too.
const std::vector<std::pair<std::string, std::string>> kProjectTeam = {
    {"blog_posts", "read"},    {"clients", "read"},       {"contacts", "read"},
    {"invoice_items", "none"}, {"invoices", "none"},      {"meetings", "write"},
    {"people", "read"},        {"projects", "write"},     {"services", "read"},
    {"tasks", "write"},        {"time_entries", "write"}, {"wiki_pages", "write"}};

// Members are built in declaration order, and each uses earlier ones: the HTTP client takes the
// handler of api_, client_ takes *http_, the report's callback appends to log_, and seeder_ works
// on client_ and report_. Keep that order when adding members.
class AccessOpsTest : public ::testing::Test {
 protected:
  AccessOpsTest()
      : http_(HandlerClient(api_.Handler())),
        client_(Context::Background(), "http://demo.internal", "tok", *http_),
        report_([this](std::string_view s) { log_ += s; }),
        seeder_(client_, report_, Clock(*ParseRFC3339("2026-12-14T12:00:00Z"))) {
    for (std::string_view name : kTables) {
      Table t;
      t.id = "t-" + std::string(name);
      t.name = std::string(name);
      seeder_.tables().Put(std::move(t));
    }
    // Replies are keyed by method and path, so a test can replace this group list by assigning the
    // same key again.
    api_.replies["GET /groups"] = {
        200, R"({"groups":[{"id":"g1","name":"Finance"},{"id":"g2","name":"Marketing"},)"
             R"({"id":"g3","name":"Project team"}]})"};
  }

  ScriptedApi api_;
  std::shared_ptr<httpclient::Client> http_;
  Client client_;
  std::string log_;
  Report report_;
  Seeder seeder_;
};

TEST_F(AccessOpsTest, OnlyDifferingGroupsAreWrittenAlwaysWithAllTheirTables) {
  // Finance as wanted; Marketing without overrides; the project team with one
  // level changed by hand and a table the demo does not name for it.
  api_.replies["GET /groups/g1/table-permissions"] = {200, Permissions(kFinance)};
  // A null list counts as no overrides, so all four Marketing tables differ and appear in the
  // log's brackets.
  api_.replies["GET /groups/g2/table-permissions"] = {200, R"({"permissions":null})"};
  auto team = kProjectTeam;
  team[9].second = "read";  // tasks
  // This table is absent from the wanted list, so it shows up neither in the log's "[tasks]" nor
  // in the PUT body checked below.
  team.emplace_back("other", "write");
  api_.replies["GET /groups/g3/table-permissions"] = {200, Permissions(team)};
  // The server keeps one of Marketing's levels otherwise and drops another.
  api_.replies["PUT /groups/g2/table-permissions"] = {
      200, Permissions({{"clients", "read"}, {"contacts", "write"}, {"wiki_pages", "none"}})};
  // Echoes exactly the wanted levels, so no "ERWARTET" line follows for this group, unlike
  // Marketing, where the missing blog_posts reads as "" and wiki_pages as "none".
  api_.replies["PUT /groups/g3/table-permissions"] = {200, Permissions(kProjectTeam)};

  seeder_.SeedAccess();

  EXPECT_THAT(api_.Writes(),
              ElementsAre("PUT /groups/g2/table-permissions", "PUT /groups/g3/table-permissions"));
  // The checks inside the loop run only for matching requests; the exact list of writes above
  // ensures that both PUTs are there. Comparing parsed JSON keeps formatting out of the result.
  for (const Request& r : api_.seen) {
    if (r.target == "/groups/g2/table-permissions" && r.method == "PUT") {
      EXPECT_EQ(*json::Parse(r.body), *json::Parse(Permissions(kMarketing)));
    }
    if (r.target == "/groups/g3/table-permissions" && r.method == "PUT") {
      EXPECT_EQ(*json::Parse(r.body), *json::Parse(Permissions(kProjectTeam)));
    }
  }
  EXPECT_EQ(log_,
            "  Gruppe           unverändert  Finance\n"
            "  Gruppenrechte    unverändert  Finance (7 Tabellen)\n"
            "  Gruppe           unverändert  Marketing\n"
            "  Gruppenrechte    aktualisiert Marketing (4 Tabellen) [blog_posts, clients, "
            "contacts, wiki_pages]\n"
            "  !! ERWARTET: Gruppenrechte Marketing auf blog_posts = write, Server: \"\"\n"
            "  !! ERWARTET: Gruppenrechte Marketing auf wiki_pages = read, Server: \"none\"\n"
            "  Gruppe           unverändert  Project team\n"
            "  Gruppenrechte    aktualisiert Project team (12 Tabellen) [tasks]\n");
}

TEST_F(AccessOpsTest, AMissingGroupIsCreatedByItsExactName) {
  // "finance" differs from "Finance" only in case and must not count as a match.
  api_.replies["GET /groups"] = {
      200, R"({"groups":[{"id":"g9","name":"finance"},{"id":"g2","name":"Marketing"},)"
           R"({"id":"g3","name":"Project team"}]})"};
  api_.replies["POST /groups"] = {201, R"({"id":"g1","name":"Finance"})"};
  api_.replies["GET /groups/g1/table-permissions"] = {200, Permissions(kFinance)};
  api_.replies["GET /groups/g2/table-permissions"] = {200, Permissions(kMarketing)};
  api_.replies["GET /groups/g3/table-permissions"] = {200, Permissions(kProjectTeam)};

  seeder_.SeedAccess();

  EXPECT_THAT(api_.Writes(), ElementsAre("POST /groups"));
  // Index 1 is the second request, so the POST has to come directly after the group list was read.
  EXPECT_EQ(*json::Parse(api_.seen[1].body), *json::Parse(R"({"name":"Finance"})"));
  EXPECT_THAT(log_, HasSubstr("  Gruppe           angelegt     Finance\n"
                              "  Gruppenrechte    unverändert  Finance (7 Tabellen)\n"));
  // Marketing and Project team were found; Finance was created and is not counted here.
  EXPECT_EQ(report_.counts().at("Gruppe").unchanged, 2);
  EXPECT_THAT(report_.problems(), IsEmpty());
}

// Each case builds its own API, client and seeder, so requests and tables from one cannot leak
// into the next. From the fixture only the scripted replies are copied, for the group list.
TEST_F(AccessOpsTest, AFailedWriteOrAMissingTableEndsTheRun) {
  struct Case {
    const char* name;
    bool drop_clients;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"refused write", false,
            "PUT /api/v1/groups/g1/table-permissions -> HTTP 400: {\"error\":\"unknown table\"}"},
           {"table not in the cache", true, "unknown table \"clients\""},
       }) {
    SCOPED_TRACE(c.name);
    ScriptedApi api;
    api.replies = api_.replies;
    // With no levels on the server, Finance differs and needs a write, which the next reply
    // refuses.
    api.replies["GET /groups/g1/table-permissions"] = {200, R"({"permissions":[]})"};
    api.replies["PUT /groups/g1/table-permissions"] = {400, R"({"error":"unknown table"})"};
    auto http = HandlerClient(api.Handler());
    Client client(Context::Background(), "http://demo.internal", "tok", *http);
    Report report;
    Seeder seeder(client, report, Clock(*ParseRFC3339("2026-12-14T12:00:00Z")));
    for (std::string_view name : kTables) {
      // Finance wants "read" on clients, so leaving that table out makes the name lookup fail
      // before any PUT goes out.
      if (c.drop_clients && name == "clients") continue;
      Table t;
      t.id = "t-" + std::string(name);
      t.name = std::string(name);
      seeder.tables().Put(std::move(t));
    }
    try {
      seeder.SeedAccess();
      // FAIL returns from the test body, so if a run does not throw, the remaining cases are
      // skipped.
      FAIL() << "the run went on";
    } catch (const AbortError& e) {
      EXPECT_EQ(e.status().message(), c.error);
    }
    // Finance comes first and its error ends the run, so a refused write leaves one PUT and none
    // for the later groups.
    EXPECT_THAT(api.Writes(), c.drop_clients
                                  ? std::vector<std::string>{}
                                  : std::vector<std::string>{"PUT /groups/g1/table-permissions"});
  }
}

}  // namespace
}  // namespace oxvane::demo
