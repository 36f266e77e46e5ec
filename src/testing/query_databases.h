#pragma once

// Test support (tests only): one scratch place per test in a real database of
// each kind, for tests that run built statements. SQLite uses a file in a
// temporary directory; PostgreSQL and MariaDB use the servers that
// scripts/with-test-dbs.sh starts (environment OXVANE_TEST_PG_URL,
// OXVANE_TEST_MYSQL_*). Without those variables the server tests skip, unless
// OXVANE_REQUIRE_TEST_DBS=1 asks for them, in which case they fail.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/sql/mysql.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sql.h"
#include "lib/sql/sqlite.h"
#include "query/dialect.h"
#include "testing/temp_dir.h"

namespace oxvane::query::testdb {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A database of the parameter's type ("sqlite", "postgres", "mysql") with a
// fresh place for the test's tables: `schema_` (a new schema on PostgreSQL, the
// test database on MariaDB, "main" on SQLite) and `prefix_`, a unique start for
// table names (use Table()). Everything the test created there is dropped
// afterwards.
class DatabaseTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& type = GetParam();
    auto d = DialectFor(type);
    ASSERT_TRUE(d.ok()) << d.status().message();
    dialect_ = *d;
    prefix_ = "t" + SecureRandomHex(4) + "_";
    if (type == "sqlite") {
      sql::SqliteOptions opts;
      opts.path = dir_.File("test.db");
      auto db = sql::OpenSqlite(opts);
      ASSERT_TRUE(db.ok()) << db.status().message();
      db_ = *db;
      schema_ = "main";
      return;
    }
    if (type == "postgres") {
      std::string url = Env("OXVANE_TEST_PG_URL");
      if (url.empty()) return MissingServer("OXVANE_TEST_PG_URL");
      auto db = sql::OpenPostgres({url, {}});
      ASSERT_TRUE(db.ok()) << db.status().message();
      db_ = *db;
      schema_ = "s" + prefix_;
      Exec("CREATE SCHEMA " + dialect_.QuoteIdent(schema_));
      drop_schema_ = true;
      return;
    }
    if (type == "mysql") {
      std::string host = Env("OXVANE_TEST_MYSQL_HOST");
      if (host.empty()) return MissingServer("OXVANE_TEST_MYSQL_HOST");
      sql::MySQLOptions opts;
      opts.host = host;
      opts.port = std::atoi(Env("OXVANE_TEST_MYSQL_PORT").c_str());
      opts.user = Env("OXVANE_TEST_MYSQL_USER");
      opts.password = Env("OXVANE_TEST_MYSQL_PASSWORD");
      opts.database = Env("OXVANE_TEST_MYSQL_DATABASE");
      auto db = sql::OpenMySQL(opts);
      ASSERT_TRUE(db.ok()) << db.status().message();
      db_ = *db;
      schema_ = opts.database;
      return;
    }
    FAIL() << "unknown database type " << type;
  }

  // Outside `make test` a missing server only skips; under it, it fails.
  void MissingServer(const char* var) {
    if (Env("OXVANE_REQUIRE_TEST_DBS") == "1") {
      FAIL() << var << " is not set but OXVANE_REQUIRE_TEST_DBS=1 asks for the test servers";
    }
    GTEST_SKIP() << var << " is not set: run under scripts/with-test-dbs.sh (make test) to test "
                 << GetParam();
  }

  void TearDown() override {
    if (!db_) return;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      (void)db_->Exec(ctx_, "DROP TABLE IF EXISTS " + QuoteQualified(dialect_, schema_, *it));
    }
    if (drop_schema_)
      (void)db_->Exec(ctx_, "DROP SCHEMA " + dialect_.QuoteIdent(schema_) + " CASCADE");
    db_->Close();
  }

  // The table name `base` made unique for this test; remembered for dropping.
  std::string Table(const std::string& base) {
    std::string name = prefix_ + base;
    created_.push_back(name);
    return name;
  }

  // Native column types of the fixtures, per database.
  std::string IntType() const { return "INTEGER"; }
  std::string TextType() const { return dialect_.name == "sqlite" ? "TEXT" : "VARCHAR(100)"; }
  std::string RealType() const {
    if (dialect_.name == "postgres") return "DOUBLE PRECISION";
    return dialect_.name == "mysql" ? "DOUBLE" : "REAL";
  }
  // An integer key the database fills itself.
  std::string AutoKey() const {
    if (dialect_.name == "postgres") return "SERIAL PRIMARY KEY";
    if (dialect_.name == "mysql") return "INT AUTO_INCREMENT PRIMARY KEY";
    return "INTEGER PRIMARY KEY";
  }

  void Exec(const std::string& sql, const sql::Args& args = {}) {
    auto r = db_->Exec(ctx_, sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.status().message();
  }

  static std::string SecureRandomHex(size_t n) {
    std::string out;
    AppendHexDigits(SecureRandomBytes(n), &out);
    return out;
  }

  oxvane::testing::TempDir dir_;
  Context ctx_ = Context::Background();
  Dialect dialect_;
  std::shared_ptr<sql::Db> db_;
  std::string schema_;
  std::string prefix_;
  std::vector<std::string> created_;
  bool drop_schema_ = false;
};

inline std::string ParamName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

}  // namespace oxvane::query::testdb
