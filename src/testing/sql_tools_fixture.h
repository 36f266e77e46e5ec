#pragma once

// Test support for the SQL editor and the SQL and CSV imports: one user
// database per test of the parameter's kind (an SQLite file, a fresh schema on
// the PostgreSQL test server, a table-name prefix on the MariaDB one),
// registered and synchronised through the handler, and multipart calls.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/sql/mysql.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sqlite.h"
#include "testing/datasource_handlers_fixture.h"
#include "testing/multipart_body.h"
#include "testing/server_dbs.h"
#include "testing/test_dbs.h"

namespace oxvane::handlers::datasource_testing {

// A multipart body with the file part "file" and optional text fields.
using testing::MultipartBody;

// The answer a handler wrote, parsed when it is JSON.
inline Answer Recorded(const http::ResponseRecorder& rec) {
  Answer a;
  a.status = rec.code();
  a.raw = rec.body();
  if (auto parsed = json::Parse(a.raw); parsed.ok()) a.body = std::move(*parsed);
  return a;
}

class SqlToolsTest : public DataSourceTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    DataSourceTest::SetUp();
    if (HasFatalFailure()) return;
    db_type_ = GetParam();
    MakeToolsHandler(std::chrono::seconds(30));
    json::Object b;
    b["name"] = db_type_;
    b["db_type"] = db_type_;
    if (db_type_ == "sqlite") {
      b["file_path"] = dir_.File("user.db");
      sql::SqliteOptions opts;
      opts.path = dir_.File("user.db");
      auto db = sql::OpenSqlite(opts);
      ASSERT_TRUE(db.ok()) << db.status().message();
      user_ = *db;
      // The registered file exists: data sources never make theirs.
      OX_ASSERT_OK(user_->Ping(ctx_));
      schema_ = "main";
    } else if (db_type_ == "postgres") {
      OX_PG_SERVER_OR_SKIP(pg);
      auto db = sql::OpenPostgres({.conninfo = pg.url, .pool = {}});
      ASSERT_TRUE(db.ok()) << db.status().message();
      user_ = *db;
      schema_ = testing::UniqueName("sqlt");
      OX_ASSERT_OK(user_->ExecScript(ctx_, "CREATE SCHEMA " + schema_));
      testing::AddConnectionFields(b, pg);
    } else {
      OX_MYSQL_SERVER_OR_SKIP(my);
      auto db = testing::OpenMySqlServer(my);
      ASSERT_TRUE(db.ok()) << db.status().message();
      user_ = *db;
      schema_ = my.database;
      testing::AddConnectionFields(b, my);
    }
    prefix_ = testing::UniqueName("t");
    id_ = Register(b);
  }

  void TearDown() override {
    DataSourceTest::TearDown();
    if (!user_) return;
    const Context bg = Context::Background();
    if (db_type_ == "postgres") {
      (void)user_->ExecScript(bg, fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", schema_));
    } else if (db_type_ != "sqlite") {
      for (const std::string& t : made_) (void)user_->Exec(bg, "DROP TABLE IF EXISTS " + t);
    }
    user_->Close();
  }

  void MakeToolsHandler(std::chrono::milliseconds timeout,
                        size_t max_upload = kDefaultMaxUploadBytes,
                        const security::Store* security = nullptr) {
    MakeHandlers(/*fallback_key=*/false, timeout, max_upload, security);
  }

  // A table name of this test, quoted and schema-qualified where the
  // dialect needs it, and remembered for clean-up.
  std::string Table(std::string_view name) {
    std::string t = prefix_ + "_" + std::string(name);
    if (db_type_ == "postgres") return schema_ + "." + t;
    if (db_type_ != "sqlite") made_.push_back(t);
    return t;
  }
  std::string Bare(std::string_view name) { return prefix_ + "_" + std::string(name); }

  // A statement that changes its connection's session, and a read that shows
  // whether the session is as a connection starts it (one row, one column).
  struct SessionProbe {
    std::string change, read, fresh;
  };
  std::optional<SessionProbe> SessionChange() const {
    if (db_type_ == "postgres") {
      return SessionProbe{"SET search_path TO ''", "SELECT current_setting('search_path') AS v",
                          R"({"v":"\"$user\", public"})"};
    }
    if (db_type_ == "mariadb") {
      return SessionProbe{"SET time_zone = '+05:00'", "SELECT @@session.time_zone AS v",
                          R"({"v":"+00:00"})"};
    }
    return std::nullopt;
  }

  Answer RunSQL(std::string_view sql_text) {
    json::Object b;
    b["sql"] = sql_text;
    return Do(&SqlEditorHandler::ExecuteSQL, "POST", "/datasources/" + id_ + "/sql", json::Write(b),
              {{"id", id_}});
  }

  template <typename H>
  Answer Upload(Method<H> fn, std::string_view path, std::string body) {
    http::Request req =
        http::MakeRequest("POST", "/datasources/" + id_ + std::string(path), std::move(body));
    req.headers.Set("Content-Type", "multipart/form-data; boundary=BoUnDaRy");
    req.params = {{"id", id_}};
    auth::WithUser(req, admin_);
    http::ResponseRecorder rec;
    RunRoute(HandlerOf<H>(), fn, req, rec);
    return Recorded(rec);
  }

  int64_t UserCount(std::string_view sql_text) {
    auto rs = user_->Query(ctx_, sql_text);
    if (!rs.ok() || rs->rows.empty()) {
      ADD_FAILURE() << (rs.ok() ? "no row" : rs.status().message()) << " in " << sql_text;
      return -1;
    }
    return sql::AsInt(rs->rows[0][0]);
  }

  bool TableExists(std::string_view bare) {
    std::string q;
    if (db_type_ == "sqlite") {
      q = fmt::format("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '{}'",
                      bare);
    } else {
      q = fmt::format(
          "SELECT count(*) FROM information_schema.tables WHERE table_schema = '{}' AND "
          "table_name = '{}'",
          schema_, bare);
    }
    return UserCount(q) > 0;
  }

  std::vector<metastore::AuditLogEntry> AuditEntries() {
    auto rs = db_->Query(ctx_, "SELECT action, target, details FROM audit_log ORDER BY created_at");
    std::vector<metastore::AuditLogEntry> out;
    if (!rs.ok()) return out;
    for (const auto& row : rs->rows) {
      metastore::AuditLogEntry e;
      e.action = sql::AsText(row[0]);
      e.target = sql::AsText(row[1]);
      e.details = sql::AsText(row[2]);
      out.push_back(e);
    }
    return out;
  }

  std::string db_type_;
  std::shared_ptr<sql::Db> user_;
  std::string schema_;
  std::string prefix_;
  std::string id_;
  std::vector<std::string> made_;
};

inline std::string DbName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace oxvane::handlers::datasource_testing
