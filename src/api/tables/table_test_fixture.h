#pragma once

// Test support for the table, column and view handlers: the data-source
// fixture with the definition and view repositories, a TableHandler, a
// ColumnHandler and a ViewHandler over them, and one user database per test on
// SQLite, PostgreSQL or MariaDB that the handlers reach through a registered
// data source.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "api/datasources/datasource_test_fixture.h"
#include "api/route.h"
#include "api/tables/column_handler.h"
#include "api/tables/table_handler.h"
#include "api/views/view_handler.h"
#include "auth/context.h"
#include "lib/http/testing.h"
#include "lib/sql/mysql.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sqlite.h"
#include "metastore/attachment_def_repo.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/permission_level.h"
#include "metastore/rollup_def_repo.h"
#include "metastore/view_repo.h"
#include "testing/server_dbs.h"
#include "testing/test_dbs.h"

namespace oxvane::handlers::table_testing {

using admin_testing::Answer;
using admin_testing::ExpectError;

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

class TableTest : public datasource_testing::DataSourceTest {
 protected:
  void SetUp() override {
    DataSourceTest::SetUp();
    if (HasFatalFailure()) return;
    formulas_ = std::make_unique<metastore::FormulaDefRepo>(db_);
    lookups_ = std::make_unique<metastore::LookupDefRepo>(db_);
    rollups_ = std::make_unique<metastore::RollupDefRepo>(db_);
    children_ = std::make_unique<metastore::ChildRecordsDefRepo>(db_);
    attachments_ = std::make_unique<metastore::AttachmentDefRepo>(db_);
    views_ = std::make_unique<metastore::ViewRepo>(db_);
    column_writes_ = std::make_unique<metastore::ComputedColumnRepo>(db_);
    tables_ = std::make_unique<TableHandler>(TableHandler::Deps{
        .meta_repo = *meta_,
        .sources = *sources_,
        .formulas = *formulas_,
        .links = *links_,
        .attachments = *attachments_,
        .child_records = *children_,
        .lookups = *lookups_,
        .rollups = *rollups_,
    });
    columns_ = std::make_unique<ColumnHandler>(ColumnDeps(nullptr));
    MakeViewHandler(nullptr);
  }

  // The column handler's Deps over the fixture's stores, with `modules`.
  ColumnHandler::Deps ColumnDeps(const modulehost::Registry* modules) {
    return ColumnHandler::Deps{.meta_repo = *meta_,
                               .sources = *sources_,
                               .audit_repo = *audit_,
                               .formulas = *formulas_,
                               .links = *links_,
                               .child_records = *children_,
                               .lookups = *lookups_,
                               .rollups = *rollups_,
                               .views = *views_,
                               .column_writes = *column_writes_,
                               .structure = *structure_,
                               .modules = modules};
  }

  void MakeViewHandler(const tables::ViewModuleRegistry* modules) {
    view_handler_ = std::make_unique<ViewHandler>(ViewHandler::Deps{
        .meta_repo = *meta_, .views = *views_, .links = links_.get(), .view_modules = modules});
  }

  // One route as the router would call it, with the caller and the table
  // permission the guards would attach (none: no permission attached).
  template <typename H>
  Answer Call(
      H& h, Method<H> fn, std::string method, std::string target, std::string body,
      std::map<std::string, std::string> params, const metastore::User* caller,
      std::optional<metastore::PermissionLevel> permission = metastore::PermissionLevel::kWrite) {
    http::Request req = http::MakeRequest(method, target, body);
    req.params = std::move(params);
    if (caller != nullptr) auth::WithUser(req, *caller);
    if (permission) auth::WithTablePermission(req, std::string(ToString(*permission)));
    http::ResponseRecorder rec;
    RunRoute(h, fn, req, rec);
    Answer a;
    a.status = rec.code();
    a.raw = rec.body();
    if (auto parsed = json::Parse(a.raw); parsed.ok()) a.body = std::move(*parsed);
    return a;
  }
  // One route of the table or column handler as an administrator calls it on
  // the table (and its column).
  template <typename H>
  Answer T(Method<H> fn, std::string method, std::string table_id, std::string column_id = {},
           std::string body = {}) {
    std::map<std::string, std::string> params{{"tableId", table_id}};
    if (!column_id.empty()) params["columnId"] = column_id;
    return Call(Handler<H>(), fn, std::move(method), "/api/v1/tables/" + table_id, std::move(body),
                std::move(params), &admin_);
  }
  template <typename H>
  H& Handler() {
    if constexpr (std::is_same_v<H, TableHandler>) {
      return *tables_;
    } else {
      static_assert(std::is_same_v<H, ColumnHandler>);
      return *columns_;
    }
  }
  Answer V(Method<ViewHandler> fn, std::string method, std::map<std::string, std::string> params,
           std::string body = {}) {
    return Call(*view_handler_, fn, std::move(method), "/api/v1/views", std::move(body),
                std::move(params), &admin_);
  }
  Answer CreateTableCall(const std::string& ds_id, const std::string& body) {
    return Do(&DataSourceHandler::CreateTable, "POST", "/api/v1/datasources/" + ds_id + "/tables",
              body, {{"id", ds_id}});
  }

  // The stored table `name` of the data source and its columns by name.
  metastore::MetaTable TableNamed(const std::string& ds_id, const std::string& schema,
                                  const std::string& name) {
    for (const auto& s : metastore::Must(meta_->ListTablesForDataSource(ctx_, ds_id))) {
      if (s.schema_name == schema && s.table_name == name) {
        return *metastore::Must(meta_->GetTable(ctx_, s.id));
      }
    }
    ADD_FAILURE() << "no table " << schema << "." << name;
    return {};
  }
  std::map<std::string, metastore::MetaColumn> ColumnsOf(const std::string& table_id) {
    std::map<std::string, metastore::MetaColumn> out;
    for (auto& c : metastore::Must(meta_->ListColumnsForTable(ctx_, table_id))) {
      out[c.column_name] = c;
    }
    return out;
  }
  // The column answer of `name` inside a table answer.
  static json::Object ColumnAnswer(const Answer& table, std::string_view name) {
    for (const json::Value& c : table.List("columns")) {
      if (c.get_object().at("name").get_string() == name) return c.get_object();
    }
    ADD_FAILURE() << "no column " << name << " in " << table.raw;
    return {};
  }

  std::unique_ptr<metastore::FormulaDefRepo> formulas_;
  std::unique_ptr<metastore::LookupDefRepo> lookups_;
  std::unique_ptr<metastore::RollupDefRepo> rollups_;
  std::unique_ptr<metastore::ChildRecordsDefRepo> children_;
  std::unique_ptr<metastore::AttachmentDefRepo> attachments_;
  std::unique_ptr<metastore::ViewRepo> views_;
  std::unique_ptr<metastore::ComputedColumnRepo> column_writes_;
  std::unique_ptr<TableHandler> tables_;
  std::unique_ptr<ColumnHandler> columns_;
  std::unique_ptr<ViewHandler> view_handler_;
};

// TableTest over one user database of the parameter's kind: a registered data
// source, the schema the test's tables go into, a direct connection for
// looking behind the handlers, and unique table names.
class UserDbTableTest : public TableTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    if (HasFatalFailure()) return;
    prefix_ = oxvane::testing::UniqueName("tt");
    json::Object b;
    switch (GetParam()) {
      case Backend::kSQLite: {
        b["db_type"] = "sqlite";
        b["file_path"] = dir_.File("user.db");
        sql::SqliteOptions o;
        o.path = dir_.File("user.db");
        auto db = sql::OpenSqlite(o);
        ASSERT_TRUE(db.ok()) << db.status().message();
        user_ = *db;
        // The registered file exists: data sources never make theirs.
        OX_ASSERT_OK(user_->Ping(ctx_));
        schema_ = "main";
        break;
      }
      case Backend::kPostgres: {
        OX_PG_SERVER_OR_SKIP(pg);
        auto db = sql::OpenPostgres({.conninfo = pg.url, .pool = {}});
        ASSERT_TRUE(db.ok()) << db.status().message();
        user_ = *db;
        schema_ = prefix_;
        OX_ASSERT_OK(user_->ExecScript(ctx_, "CREATE SCHEMA " + schema_));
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
    ds_id_ = Register(b);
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
    TableTest::TearDown();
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
    Answer a = CreateTableCall(ds_id_, json::Write(body));
    EXPECT_EQ(a.status, 201) << a.raw;
    EXPECT_EQ(a.Text("schema_name"), schema_) << a.raw;
    return TableNamed(ds_id_, schema_, name);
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

}  // namespace oxvane::handlers::table_testing
