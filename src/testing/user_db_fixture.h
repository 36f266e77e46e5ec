#pragma once

// Test support for the routes that work on the tables of a user database: one
// user database per test on SQLite, PostgreSQL or MariaDB, which the handlers
// reach through a data source registered by the data-source handler.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "lib/sql/mysql.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sqlite.h"
#include "metastore/meta_repo.h"
#include "testing/datasource_handlers_fixture.h"
#include "testing/server_dbs.h"
#include "testing/test_dbs.h"

namespace oxvane::handlers::datasource_testing {

enum class Backend { kSQLite, kPostgres, kMariaDB };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::kSQLite:
      return "SQLite";
    case Backend::kPostgres:
      return "PostgreSQL";
    case Backend::kMariaDB:
      return "MariaDB";
  }
  return "?";
}

// `Fixture` (a DataSourceTest or one built on it) over one user database of
// the parameter's kind: a registered data source, the schema the test's tables
// go into, a direct connection for looking behind the handlers, and unique
// table names.
template <typename Fixture>
class OnUserDb : public Fixture, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (this->HasFatalFailure()) return;
    prefix_ = oxvane::testing::UniqueName("tt");
    json::Object b;
    switch (GetParam()) {
      case Backend::kSQLite: {
        b["db_type"] = "sqlite";
        b["file_path"] = this->dir_.File("user.db");
        sql::SqliteOptions o;
        o.path = this->dir_.File("user.db");
        auto db = sql::OpenSqlite(o);
        ASSERT_TRUE(db.ok()) << db.status().message();
        user_ = *db;
        // The registered file exists: data sources never make theirs.
        OX_ASSERT_OK(user_->Ping(this->ctx_));
        schema_ = "main";
        break;
      }
      case Backend::kPostgres: {
        OX_PG_SERVER_OR_SKIP(pg);
        auto db = sql::OpenPostgres({.conninfo = pg.url, .pool = {}});
        ASSERT_TRUE(db.ok()) << db.status().message();
        user_ = *db;
        schema_ = prefix_;
        OX_ASSERT_OK(user_->ExecScript(this->ctx_, "CREATE SCHEMA " + schema_));
        drop_schema_ = true;
        b["db_type"] = "postgres";
        testing::AddConnectionFields(b, pg);
        break;
      }
      case Backend::kMariaDB: {
        OX_MYSQL_SERVER_OR_SKIP(my);
        auto db = testing::OpenMySqlServer(my);
        ASSERT_TRUE(db.ok()) << db.status().message();
        user_ = *db;
        schema_ = my.database;
        b["db_type"] = "mariadb";
        testing::AddConnectionFields(b, my);
        break;
      }
    }
    b["name"] = "user db";
    registration_ = b;
    ds_id_ = this->Register(b);
  }
  void TearDown() override {
    if (user_) {
      if (drop_schema_) {
        (void)user_->ExecScript(Context::Background(),
                                "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
      } else if (GetParam() == Backend::kMariaDB) {
        for (const std::string& t : created_) {
          (void)user_->ExecScript(Context::Background(),
                                  fmt::format("DROP TABLE IF EXISTS `{}`", t));
        }
      }
    }
    Fixture::TearDown();
  }

  // A table name unique to this test; remembered for clean-up.
  std::string Name(std::string_view base) {
    created_.push_back(prefix_ + "_" + std::string(base));
    return created_.back();
  }
  // The qualified, quoted name for direct statements.
  std::string Q(std::string_view table) {
    auto quote = [this](std::string_view id) {
      return GetParam() == Backend::kMariaDB ? "`" + std::string(id) + "`"
                                             : "\"" + std::string(id) + "\"";
    };
    return quote(schema_) + "." + quote(table);
  }
  // Creates a table through the API and returns its stored record.
  metastore::MetaTable Create(const std::string& name, const json::Array& columns) {
    json::Object body;
    body["table_name"] = name;
    if (GetParam() == Backend::kPostgres) body["schema_name"] = schema_;
    body["columns"] = columns;
    Answer a = this->CreateTableCall(ds_id_, json::Write(body));
    EXPECT_EQ(a.status, 201) << a.raw;
    EXPECT_EQ(a.Text("schema_name"), schema_) << a.raw;
    return this->TableNamed(ds_id_, schema_, name);
  }
  static json::Object Spec(std::string name, std::string ui_type) {
    return json::Object{{"name", std::move(name)}, {"ui_type", std::move(ui_type)}};
  }

  std::shared_ptr<sql::Db> user_;
  // The body that registered the data source, for registering it again.
  json::Object registration_;
  std::string prefix_, schema_, ds_id_;
  bool drop_schema_ = false;
  std::vector<std::string> created_;
};

// The data-source handlers over one user database.
using UserDbTest = OnUserDb<DataSourceTest>;

}  // namespace oxvane::handlers::datasource_testing
