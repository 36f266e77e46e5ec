#pragma once

// Test support for the table, column and view handlers: the data-source
// fixture with the definition and view repositories, a TableHandler, a
// ColumnHandler and a ViewHandler over them, and one user database per test on
// SQLite, PostgreSQL or MariaDB that the handlers reach through a registered
// data source.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "api/route.h"
#include "api/tables/column_handler.h"
#include "api/tables/table_handler.h"
#include "api/views/view_handler.h"
#include "auth/context.h"
#include "lib/http/testing.h"
#include "metastore/attachment_def_repo.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/permission_level.h"
#include "metastore/rollup_def_repo.h"
#include "metastore/view_repo.h"
#include "testing/user_db_fixture.h"

namespace oxvane::handlers::table_testing {

using admin_testing::Answer;
using admin_testing::ExpectError;
using datasource_testing::Backend;
using datasource_testing::BackendName;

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
    if (permission) auth::WithTablePermission(req, *permission);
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

// TableTest over one user database of the parameter's kind.
using UserDbTableTest = datasource_testing::OnUserDb<TableTest>;

}  // namespace oxvane::handlers::table_testing
