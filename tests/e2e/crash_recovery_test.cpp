// The server killed (SIGKILL) in the middle of its work and started again:
// what it was doing is there whole or not at all.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "lib/sql/postgres.h"
#include "testing/http_client.h"
#include "testing/multipart_body.h"
#include "testing/test_dbs.h"

namespace oxvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMasterToken = "crash-recovery-master-token-0123456789";

class CrashRecoveryTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    SetEnv("MASTER_TOKEN", std::string(kMasterToken));
    // A real key: the data source's password is stored.
    SetEnv("APP_ENCRYPTION_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");
    SetEnv("INSTALL_MANUAL", "false");
  }

  testing::HttpResponse Call(std::string_view method, std::string_view target,
                             std::string_view body = {},
                             std::string_view content_type = "application/json") {
    auto client = testing::HttpClient::Connect(port_);
    if (!client.ok()) {
      ADD_FAILURE() << client.status().message();
      return {};
    }
    client->set_timeout(60s);
    auto answer = client->Do(method, target, body,
                             {"Authorization: Bearer " + std::string(kMasterToken),
                              "Content-Type: " + std::string(content_type)});
    if (!answer.ok()) {
      ADD_FAILURE() << answer.status().message();
      return {};
    }
    return *answer;
  }

  // Rows of a query on the data source through the SQL editor.
  std::string Select(const std::string& ds, const std::string& sql) {
    testing::HttpResponse r =
        Call("POST", "/api/v1/datasources/" + ds + "/sql", R"({"sql":")" + sql + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  // Registers a data source on the test's server of `db_type` ("postgres",
  // "mariadb"); its ID goes to `id`.
  template <typename Server>
  void Register(std::string_view db_type, const Server& db, std::string* id) {
    const std::string registration =
        fmt::format(R"({{"name":"crash","db_type":"{}","host":"{}","port":{},"database":"{}",)"
                    R"("username":"{}","password":"{}","ssl_mode":"disable"}})",
                    db_type, db.host, db.port, db.database, db.user, db.password);
    testing::HttpResponse created = Call("POST", "/api/v1/datasources", registration);
    ASSERT_EQ(created.status, 201) << created.body;
    *id = created.body.substr(created.body.find("\"id\":\"") + 6, 36);
  }
  // Whether the catalogue lists a table of that name.
  bool Listed(const std::string& table) {
    return Query("SELECT count(*) FROM meta_tables WHERE table_name = '" + table + "'") ==
           std::vector<std::string>{"1"};
  }
  // A request on a connection of its own whose answer the kill cuts off.
  void Unanswered(std::string target, std::string body, std::string content_type) {
    auto client = testing::HttpClient::Connect(port_);
    if (!client.ok()) return;
    client->set_timeout(60s);
    (void)client->Do(
        "POST", target, body,
        {"Authorization: Bearer " + std::string(kMasterToken), "Content-Type: " + content_type});
  }

  // Whether `done` holds within `within`, asked every 10 ms.
  static bool Eventually(const std::function<bool()>& done,
                         std::chrono::steady_clock::duration within = 30s) {
    for (auto until = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (done()) return true;
    }
    return false;
  }
  // Kills the server under the request `requester` sends, then waits for both.
  static void KillUnder(Process& server, std::thread& requester) {
    server.Kill();
    requester.join();
    EXPECT_NE(server.Wait(5000ms), 0);
  }
  // Starts the server again: the catalogue of data source `id` no longer
  // lists `table`, refreshed by the recovery of one unfinished change.
  std::unique_ptr<Process> StartAndExpectUnlisted(const std::string& id, const std::string& table) {
    auto server = StartServer();
    EXPECT_FALSE(Listed(table)) << server->output();
    EXPECT_NE(server->output().find("finished 1 unfinished structure change(s) of data source " +
                                    id + " (0 undone)"),
              std::string::npos)
        << server->output();
    return server;
  }

  static std::string Form(const std::string& table, int rows) {
    std::string csv = "a,b\n";
    for (int i = 0; i < rows; ++i) {
      csv += std::to_string(i) + ",row number " + std::to_string(i) + "\n";
    }
    const std::string meta = R"({"table_name":")" + table +
                             R"(","columns":[{"name":"a","ui_type":"number"},)"
                             R"({"name":"b","ui_type":"text"}]})";
    return testing::MultipartBody("rows.csv", csv, {{"meta", meta}});
  }
};

// MariaDB commits CREATE TABLE at once, so an import killed while it inserts
// has its table in the database already. The next start drops it again: the
// import left nothing, and a retry under the same name succeeds.
TEST_F(CrashRecoveryTest, CSVImportKilledWhileInsertingLeavesNoTableOnMariaDB) {
  OX_MYSQL_SERVER_OR_SKIP(my);
  auto server = StartServer();
  std::string id;
  ASSERT_NO_FATAL_FAILURE(Register("mariadb", my, &id));
  const std::string table = testing::UniqueName("csvkill");
  const std::string exists_sql =
      "SELECT count(*) AS n FROM information_schema.tables WHERE table_schema = '" + my.database +
      "' AND table_name = '" + table + "'";

  std::thread importer([&, form = Form(table, 300000)] {
    Unanswered("/api/v1/datasources/" + id + "/csv-import/tables", form,
               std::string(testing::kMultipartContentType));
  });
  // The table appears when the rows start to go in.
  const bool inserting =
      Eventually([&] { return Select(id, exists_sql).find(R"("n":1)") != std::string::npos; }, 60s);
  KillUnder(*server, importer);
  ASSERT_TRUE(inserting) << server->output();

  server = StartServer();
  EXPECT_NE(Select(id, exists_sql).find(R"("n":0)"), std::string::npos) << server->output();
  EXPECT_NE(server->output().find("finished 1 unfinished structure change(s) of data source " + id +
                                  " (1 undone)"),
            std::string::npos)
      << server->output();
  testing::HttpResponse retry = Call("POST", "/api/v1/datasources/" + id + "/csv-import/tables",
                                     Form(table, 3), testing::kMultipartContentType);
  EXPECT_EQ(retry.status, 201) << retry.body;
  (void)Call("POST", "/api/v1/datasources/" + id + "/sql",
             R"({"sql":"DROP TABLE IF EXISTS `)" + table + R"(`"})");
}

// A DROP TABLE run through the SQL editor, the server killed after the
// database dropped the table and before the catalogue was refreshed: the
// next start refreshes it, and the table is listed no more. PostgreSQL
// finishes the statement of a client that died: here it waits for a lock
// the test holds until the server is dead.
TEST_F(CrashRecoveryTest, EditorDropTableKilledBeforeItsRefreshIsUnlistedAtTheNextStart) {
  OX_PG_SERVER_OR_SKIP(pg);
  auto server = StartServer();
  std::string id;
  ASSERT_NO_FATAL_FAILURE(Register("postgres", pg, &id));
  const std::string table = testing::UniqueName("dropkill");
  Select(id, "CREATE TABLE " + table + " (id integer PRIMARY KEY)");
  ASSERT_TRUE(Listed(table));

  auto direct = sql::OpenPostgres({.conninfo = pg.url, .pool = {}});
  ASSERT_TRUE(direct.ok()) << direct.status().message();
  const Context ctx = Context::Background();
  auto holder = (*direct)->Begin(ctx);
  ASSERT_TRUE(holder.ok()) << holder.status().message();
  ASSERT_TRUE((*holder)->Exec(ctx, "LOCK TABLE " + table + " IN ACCESS SHARE MODE").ok());
  std::thread dropper([&] {
    Unanswered("/api/v1/datasources/" + id + "/sql", R"({"sql":"DROP TABLE )" + table + R"("})",
               "application/json");
  });
  auto count = [&](const std::string& sql) {
    auto rs = (*direct)->Query(ctx, sql);
    EXPECT_TRUE(rs.ok()) << rs.status().message();
    return rs.ok() ? sql::AsText(rs->rows[0][0]) : "?";
  };
  const bool waiting = Eventually([&] {
    return count(
               "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
               "query LIKE 'DROP TABLE " +
               table + "%'") == "1";
  });
  KillUnder(*server, dropper);
  ASSERT_TRUE(waiting) << server->output();
  ASSERT_TRUE((*holder)->Rollback().ok());
  ASSERT_TRUE(Eventually([&] {
    return count("SELECT count(*) FROM pg_tables WHERE tablename = '" + table + "'") == "0";
  }));
  EXPECT_TRUE(Listed(table));  // what the killed server left
  server = StartAndExpectUnlisted(id, table);
  (*direct)->Close();
}

// The same through an SQL import on MariaDB, which commits the DROP TABLE at
// once: the import is killed in a later statement, before its refresh.
TEST_F(CrashRecoveryTest, ImportDropTableKilledBeforeItsRefreshIsUnlistedAtTheNextStart) {
  OX_MYSQL_SERVER_OR_SKIP(my);
  auto server = StartServer();
  std::string id;
  ASSERT_NO_FATAL_FAILURE(Register("mariadb", my, &id));
  const std::string table = testing::UniqueName("importkill");
  Select(id, "CREATE TABLE `" + table + "` (id INT PRIMARY KEY)");
  ASSERT_TRUE(Listed(table));
  const std::string exists_sql =
      "SELECT count(*) AS n FROM information_schema.tables WHERE table_schema = '" + my.database +
      "' AND table_name = '" + table + "'";

  std::thread importer([&] {
    Unanswered(
        "/api/v1/datasources/" + id + "/sql-import",
        testing::MultipartBody("drop.sql", "DROP TABLE `" + table + "`;\nSELECT SLEEP(30);\n"),
        std::string(testing::kMultipartContentType));
  });
  const bool dropped =
      Eventually([&] { return Select(id, exists_sql).find(R"("n":0)") != std::string::npos; });
  KillUnder(*server, importer);
  ASSERT_TRUE(dropped) << server->output();
  EXPECT_TRUE(Listed(table));  // what the killed server left
  server = StartAndExpectUnlisted(id, table);
}

}  // namespace
}  // namespace oxvane::e2e
