// The server killed (SIGKILL) in the middle of its work and started again:
// what it was doing is there whole or not at all.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"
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
  const std::string registration = R"({"name":"crash","db_type":"mariadb","host":")" + my.host +
                                   R"(","port":)" + std::to_string(my.port) + R"(,"database":")" +
                                   my.database + R"(","username":")" + my.user +
                                   R"(","password":")" + my.password + R"("})";
  testing::HttpResponse created = Call("POST", "/api/v1/datasources", registration);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.body.substr(created.body.find("\"id\":\"") + 6, 36);
  const std::string table = testing::UniqueName("csvkill");
  const std::string exists_sql =
      "SELECT count(*) AS n FROM information_schema.tables WHERE table_schema = '" + my.database +
      "' AND table_name = '" + table + "'";

  std::thread importer([&, form = Form(table, 300000)] {
    // Cut off by the kill; its answer does not matter.
    auto client = testing::HttpClient::Connect(port_);
    if (!client.ok()) return;
    client->set_timeout(60s);
    (void)client->Do("POST", "/api/v1/datasources/" + id + "/csv-import/tables", form,
                     {"Authorization: Bearer " + std::string(kMasterToken),
                      "Content-Type: " + std::string(testing::kMultipartContentType)});
  });
  // The table appears when the rows start to go in.
  bool inserting = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !inserting && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    inserting = Select(id, exists_sql).find(R"("n":1)") != std::string::npos;
  }
  server->Kill();
  importer.join();
  EXPECT_NE(server->Wait(5000ms), 0);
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

}  // namespace
}  // namespace oxvane::e2e
