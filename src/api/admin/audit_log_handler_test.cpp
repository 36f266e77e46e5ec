/*
 * Checks the audit log listing at two levels: the paging parsers directly, on a table of texts,
 * and the handler through requests against a test metastore. The main test records entries both
 * straight in the repository and through the group handler, then queries that one log again and
 * again. Its expected counts and positions therefore depend on every entry made before, and a new
 * entry shifts them.
 */
#include "api/admin/audit_log_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/handler_test_fixture.h"
#include "api/admin/group_handler.h"

namespace oxvane::handlers {
namespace {

using namespace admin_testing;  // NOLINT(build/namespaces)

TEST(AuditLogHandlerTest, PagingParameters) {
  struct Case {
    std::string text;
    int64_t limit;
    int64_t offset;
  };
  // 1000 tells the two parsers apart: the limit is cut to 500, the offset has no cap. The long row
  // of nines does not fit int64_t, so both fall back instead of clamping.
  const std::vector<Case> cases = {
      {"", 50, 0},
      {"1", 1, 1},
      {"+7", 7, 7},
      {"500", 500, 500},
      {"1000", 500, 1000},
      {"0", 50, 0},
      {"-3", 50, 0},
      {"abc", 50, 0},
      {"12abc", 50, 0},
      {" 5", 50, 0},
      {"+-5", 50, 0},
      {"2.5", 50, 0},
      {"99999999999999999999", 50, 0},
  };
  // EXPECT lets the remaining rows run after a failure, and the printed text tells which row it
  // was.
  for (const Case& c : cases) {
    EXPECT_EQ(AuditLogLimit(c.text), c.limit) << c.text;
    EXPECT_EQ(AuditLogOffset(c.text), c.offset) << c.text;
  }
}

// Lists the log as an administrator would, by query string.
Answer ListLog(AuditLogHandler& h, const std::string& query) {
  return Serve(h, &AuditLogHandler::List, "GET", "/api/v1/audit-log" + query);
}

// Keeps the order of the answer, so comparing with a whole vector checks the sorting as well as
// the content.
std::vector<std::string> Targets(const Answer& a) {
  std::vector<std::string> out;
  for (const auto& e : a.List("entries")) out.emplace_back(e.at("target").as_string());
  return out;
}

TEST(AuditLogHandlerTest, ListsAdminActionsWithFiltersAndPaging) {
  TestMeta meta;
  GroupHandler groups({meta.groups, meta.group_permissions, meta.users, meta.meta, meta.audit});
  AuditLogHandler log({meta.audit});
  metastore::User admin = meta.AddUser("admin@example.com", "admin");
  std::string shop = meta.AddDataSource("shop");
  std::string crm = meta.AddDataSource("crm");
  std::string orders = meta.AddTable(shop, "main", "orders");
  std::string contacts = meta.AddTable(crm, "public", "contacts");
  std::string group_id = NewUUID();
  ASSERT_TRUE(meta.groups.Create(meta.ctx(), group_id, "Sales", "t", "t").ok());

  // Older entries of other kinds, one by an actor who is gone by now.
  ASSERT_TRUE(meta.audit
                  .Record(meta.ctx(), {.id = "a1",
                                       .data_source_id = shop,
                                       .user_id = "gone",
                                       .action = "create_table",
                                       .target = "main.orders",
                                       .details = "",
                                       .created_at = "2026-01-01T00:00:00Z"})
                  .ok());
  // This data source was never added to the metastore, so the listing has no name to show for it.
  ASSERT_TRUE(meta.audit
                  .Record(meta.ctx(), {.id = "a2",
                                       .data_source_id = "deleted-ds",
                                       .user_id = "",
                                       .action = "execute_sql",
                                       .target = "sql",
                                       .details = "",
                                       .created_at = "2026-01-01T00:00:01Z"})
                  .ok());

  // Three permission changes through the group endpoint (one per request).
  auto set = [&](const std::string& table, const std::string& level) {
    // ASSERT inside a lambda leaves only the lambda: after a failed request the test goes on, and
    // the counts below fail too.
    Call call;
    call.method = "PUT";
    // The values are pasted into the JSON unescaped, so table and level must not hold quotes or
    // backslashes.
    call.body =
        R"({"permissions":[{"meta_table_id":")" + table + R"(","permission":")" + level + R"("}]})";
    call.params["id"] = group_id;
    // The handler takes the actor of the audit entry from the caller; the actor_email check below
    // relies on it.
    call.caller = &admin;
    ASSERT_EQ(Serve(groups, &GroupHandler::SetGroupTablePermissions, call).status, 200);
  };
  set(orders, "write");
  set(contacts, "none");
  set(orders, "write");  // unchanged: not logged
  set(orders, "read");

  // Two entries recorded directly and three logged changes (orders to write, contacts to none,
  // orders to read) make 5.
  Answer all = ListLog(log, "");
  ASSERT_EQ(all.status, 200) << all.raw;
  EXPECT_EQ(all.body.at("total").as_int64(), 5);
  ASSERT_EQ(all.List("entries").size(), 5u);
  // Newest first; the two oldest come last in time order reversed.
  EXPECT_EQ(Targets(all)[3], "sql");
  EXPECT_EQ(Targets(all)[4], "main.orders");
  const json::Object& change = all.List("entries")[0].as_object();
  EXPECT_EQ(change.at("action").as_string(), "set_group_table_permission");
  EXPECT_EQ(change.at("actor_email").as_string(), "admin@example.com");
  EXPECT_FALSE(change.contains("user_id"));
  // Index 4 is a1, the oldest entry: its actor matches no user, so the email is empty, but its
  // data source still exists and keeps its name.
  const json::Object& gone = all.List("entries")[4].as_object();
  EXPECT_EQ(gone.at("actor_email").as_string(), "");
  EXPECT_EQ(gone.at("data_source_name").as_string(), "shop");
  EXPECT_EQ(all.List("entries")[3].at("data_source_name").as_string(), "");

  Answer by_source = ListLog(log, "?data_source_id=" + crm);
  EXPECT_EQ(by_source.body.at("total").as_int64(), 1);
  EXPECT_EQ(Targets(by_source), std::vector<std::string>{"public.contacts -> group:Sales"});
  EXPECT_EQ(by_source.List("entries")[0].at("data_source_name").as_string(), "crm");

  // The shop source has three entries: a1 and two permission changes. The action filter drops a1,
  // which leaves a total of 2, and the limit cuts the list to 1.
  Answer by_both =
      ListLog(log, "?data_source_id=" + shop + "&action=set_group_table_permission&limit=1");
  EXPECT_EQ(by_both.body.at("total").as_int64(), 2);
  EXPECT_EQ(by_both.List("entries").size(), 1u);

  // Paging cuts the list; the total ignores it; bad values fall back.
  Answer page = ListLog(log, "?limit=2&offset=3");
  // Offset 3 skips the three permission changes and leaves a2, then a1.
  EXPECT_EQ(Targets(page), (std::vector<std::string>{"sql", "main.orders"}));
  EXPECT_EQ(page.body.at("total").as_int64(), 5);
  EXPECT_EQ(ListLog(log, "?limit=-3&offset=-1").List("entries").size(), 5u);
  // Comparing the raw text pins that a page past the end is an empty array, not null or a missing
  // key, and keeps the full total.
  EXPECT_EQ(ListLog(log, "?offset=9").raw, "{\"entries\":[],\"total\":5}\n");
  EXPECT_EQ(ListLog(log, "?action=nothing").raw, "{\"entries\":[],\"total\":0}\n");

  // The cap holds against a long log.
  meta.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO audit_log (id, data_source_id, action, target, details, created_at) "
      "SELECT 'bulk' || i, 'x', 'bulk', 't', '', '2025-01-01T00:00:00Z' FROM n");
  // The 600 bulk rows and the 5 entries from above make 605.
  Answer capped = ListLog(log, "?limit=1000");
  EXPECT_EQ(capped.List("entries").size(), 500u);
  EXPECT_EQ(capped.body.at("total").as_int64(), 605);
}

TEST(AuditLogHandlerTest, StoreFailure) {
  TestMeta meta;
  AuditLogHandler log({meta.audit});
  // Without the table the page query fails first, so the answer is list_failed and the count is
  // not reached.
  meta.Exec("DROP TABLE audit_log");
  Answer a = ListLog(log, "");
  ExpectError(a, 500, "list_failed", "list audit log entries: ");
}

}  // namespace
}  // namespace oxvane::handlers
