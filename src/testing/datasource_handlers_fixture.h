/*
 * Drives the data-source handlers directly, without a server or a router. SetUp creates the
 * repositories and two users, then MakeHandlers builds the five handlers over those shared stores.
 * A test calls a route through Do, which picks the handler from the type of the method pointer and
 * acts as the administrator unless told otherwise. Afterwards the test can read the outcome from
 * the metadata store with TableNamed, ColumnsOf or Catalogue, independently of what the handler
 * answered.
 */
#pragma once

// Test support for the data-source handlers: the data-source layer's fixture
// with the other repositories the handlers use, every data-source handler over
// them, and helpers to register, sync and create tables through the handler
// itself.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/datasources/csv_import_handler.h"
#include "api/datasources/datasource_handler.h"
#include "api/datasources/sql_editor_handler.h"
#include "api/datasources/sql_import_handler.h"
#include "api/datasources/sqlite_file_handler.h"
#include "api/route.h"
#include "lib/base/random.h"
#include "lib/json/json.h"
#include "metastore/user_repo.h"
#include "testing/handler_test_fixture.h"
#include "testing/sources_fixture.h"

namespace oxvane::handlers::datasource_testing {

using admin_testing::Answer;
using admin_testing::Call;
using admin_testing::ExpectError;
using admin_testing::Serve;

// `path` goes into the request as given; nothing here creates or checks the file.
inline json::Object SQLiteBody(std::string name, std::string path) {
  json::Object b;
  b["name"] = name;
  b["db_type"] = "sqlite";
  b["file_path"] = path;
  return b;
}

// A server source with the required fields.
inline json::Object PostgresBody() {
  // Sets no port and no password, so a test that needs them adds them to the returned object.
  json::Object b;
  b["name"] = "pg";
  b["db_type"] = "postgres";
  b["host"] = "h";
  b["database"] = "d";
  b["username"] = "u";
  return b;
}

class DataSourceTest : public datasource::testing::SourcesTest {
 protected:
  void SetUp() override {
    SourcesTest::SetUp();
    // A fatal failure in the base SetUp only returns from there, so it is tested before its
    // database is used.
    if (HasFatalFailure()) return;
    // The repositories come before MakeHandler because the handlers are built by dereferencing
    // these pointers.
    audit_ = std::make_unique<metastore::AuditLogRepo>(db_);
    links_ = std::make_unique<metastore::LinkDefRepo>(db_);
    perms_ = std::make_unique<metastore::TablePermissionRepo>(db_);
    group_perms_ = std::make_unique<metastore::GroupTablePermissionRepo>(db_);
    users_ = std::make_unique<metastore::UserRepo>(db_);
    admin_ = AddUser("admin@example.com", metastore::Role::kAdmin);
    viewer_ = AddUser("viewer@example.com", metastore::Role::kViewer);
    MakeHandler(false);
  }
  // Short form that keeps the default timeout and upload limit and passes no security store.
  void MakeHandler(bool fallback_key) { MakeHandlers(fallback_key); }

  // Every data-source handler over the fixture's stores.
  void MakeHandlers(bool fallback_key,
                    std::chrono::milliseconds statement_timeout = std::chrono::seconds(30),
                    size_t max_upload = kDefaultMaxUploadBytes,
                    const security::Store* security = nullptr) {
    // Must come before the handlers, which are built from the source objects. Calling MakeHandlers
    // again replaces all five handlers, so a reference taken earlier from HandlerOf is then
    // dangling, but the repositories and the rows stored through them remain.
    MakeSources();
    // Both file paths lie in the test's own directory, so the handler is never pointed at a real
    // metadata or environment file.
    handler_ = std::make_unique<DataSourceHandler>(DataSourceHandler::Deps{
        .ds_repo = *ds_repo_,
        .meta_repo = *meta_,
        .audit_repo = *audit_,
        .link_defs = *links_,
        .table_permissions = *perms_,
        .group_table_permissions = *group_perms_,
        .sources = *sources_,
        .manager = *manager_,
        .structure = *structure_,
        .enc_key = key_,
        .enc_key_is_fallback = fallback_key,
        .meta_db_path = dir_.File("meta.db"),
        .env_file_path = dir_.File(".env"),
        .security = security,
    });
    // The security store goes to this handler, the data-source handler and the SQLite file
    // handler. The statement timeout goes to this one and the SQL import.
    sql_editor_ = std::make_unique<SqlEditorHandler>(SqlEditorHandler::Deps{
        .sources = *sources_,
        .audit_repo = *audit_,
        .structure = *structure_,
        .security = security,
        .statement_timeout = statement_timeout,
    });
    sql_import_ = std::make_unique<SqlImportHandler>(SqlImportHandler::Deps{
        .sources = *sources_,
        .audit_repo = *audit_,
        .structure = *structure_,
        .max_upload_bytes = max_upload,
        .statement_timeout = statement_timeout,
    });
    // Takes the upload limit, as the SQL import does, but no statement timeout. A test can pass a
    // small `max_upload` to reach the limit with a short body.
    csv_import_ = std::make_unique<CsvImportHandler>(CsvImportHandler::Deps{
        .meta_repo = *meta_,
        .sources = *sources_,
        .audit_repo = *audit_,
        .structure = *structure_,
        .max_upload_bytes = max_upload,
    });
    sqlite_files_ = std::make_unique<SQLiteFileHandler>(SQLiteFileHandler::Deps{
        .ds_repo = *ds_repo_,
        .sources = *sources_,
        .manager = *manager_,
        .structure = *structure_,
        .enc_key = key_,
        .sqlite_data_dir = dir_.File("sqlite"),
        .security = security,
    });
  }

  // The handler a route of the test belongs to.
  template <typename H>
  H& HandlerOf() {
    // The null pointer is never dereferenced; its type alone selects the matching Of overload. A
    // further handler type needs its own member, a line in MakeHandlers and an Of overload, or
    // calls to Do with its methods will not compile.
    return Of(static_cast<H*>(nullptr));
  }

  // Stores the user and returns the same value, so the result can be passed to Do as the caller.
  // The password hash is just "x", so these users are meant to be passed in directly and not to
  // log in.
  metastore::User AddUser(std::string email, metastore::Role role) {
    metastore::User u{.id = NewUUID(),
                      .email = std::move(email),
                      .password_hash = "x",
                      .role = role,
                      .created_at = "2026-01-01T00:00:00Z",
                      .updated_at = "2026-01-01T00:00:00Z"};
    OX_EXPECT_OK(users_->Create(ctx_, u));
    return u;
  }

  // One route as the router would call it.
  template <typename H>
  Answer Do(Method<H> fn, std::string method, std::string target, std::string body = {},
            std::map<std::string, std::string> params = {},
            const metastore::User* caller = nullptr) {
    // No route matching happens here, so path parameters are not taken from `target`; the caller
    // has to give them in `params` too, as SyncNow does with the id.
    Call c;
    c.method = std::move(method);
    c.target = std::move(target);
    c.body = std::move(body);
    c.params = std::move(params);
    // A null caller means the administrator, so this helper cannot make a call without a user.
    // Pass &viewer_ to act with the lesser role.
    c.caller = caller != nullptr ? caller : &admin_;
    return Serve(HandlerOf<H>(), fn, c);
  }

  // Registers a data source through Create and returns its ID.
  std::string Register(const json::Object& body) {
    Answer a = Do(&DataSourceHandler::Create, "POST", "/datasources", json::Write(body));
    // A non-fatal check: after a refusal the test goes on with whatever "id" the answer holds, and
    // the raw answer is in the failure message.
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.Text("id");
  }
  Answer SyncNow(const std::string& id) {
    // The status is left to the caller to check, so this also serves tests of a sync that fails.
    return Do(&DataSourceHandler::Sync, "POST", "/datasources/" + id + "/sync", "", {{"id", id}});
  }
  // POST /datasources/{id}/tables with `body`.
  Answer CreateTableCall(const std::string& ds_id, const std::string& body) {
    // The body is text and not a JSON object, so malformed requests can be sent as well.
    return Do(&DataSourceHandler::CreateTable, "POST", "/api/v1/datasources/" + ds_id + "/tables",
              body, {{"id", ds_id}});
  }

  // The stored table `name` of the data source and its columns by name.
  metastore::MetaTable TableNamed(const std::string& ds_id, const std::string& schema,
                                  const std::string& name) {
    // The listing gives summaries, so the full record is then fetched by id. Both schema and name
    // must match, because two schemas may hold tables of the same name.
    for (const auto& s : metastore::Must(meta_->ListTablesForDataSource(ctx_, ds_id))) {
      if (s.schema_name == schema && s.table_name == name) {
        return *metastore::Must(meta_->GetTable(ctx_, s.id));
      }
    }
    ADD_FAILURE() << "no table " << schema << "." << name;
    // An empty table lets the test continue to its end after the failure has been recorded.
    return {};
  }
  std::map<std::string, metastore::MetaColumn> ColumnsOf(const std::string& table_id) {
    std::map<std::string, metastore::MetaColumn> out;
    for (auto& c : metastore::Must(meta_->ListColumnsForTable(ctx_, table_id))) {
      out[c.column_name] = c;
    }
    return out;
  }

  // The stored catalogue of a data source: table ID by "schema.table", and
  // each table's physical columns by name.
  struct Stored {
    std::map<std::string, metastore::MetaTable> tables;
    std::map<std::string, std::map<std::string, metastore::MetaColumn>> columns;
    // A table gets an entry here only if it has at least one index, so look a key up with find or
    // count before using at().
    std::map<std::string, std::vector<metastore::MetaIndex>> indexes;
  };
  // Takes a snapshot that can be compared before and after a sync. Keys join schema and table with
  // a dot, such as "main.users".
  Stored Catalogue(const std::string& ds_id) {
    Stored s;
    auto summaries = metastore::Must(meta_->ListTablesForDataSource(ctx_, ds_id));
    for (const auto& sum : summaries) {
      std::string key = sum.schema_name + "." + sum.table_name;
      s.tables[key] = *metastore::Must(meta_->GetTable(ctx_, sum.id));
      for (auto& c : metastore::Must(meta_->ListColumnsForTable(ctx_, sum.id))) {
        s.columns[key][c.column_name] = c;
      }
      // Index rows are read with SQL straight from the metadata database, which is what `db_` is
      // in this fixture. Sorting by name gives the list a stable order for comparison.
      auto rs = db_->Query(ctx_,
                           "SELECT index_name, column_names, is_unique FROM meta_indexes "
                           "WHERE meta_table_id = ? ORDER BY index_name",
                           {sql::Text(sum.id)});
      EXPECT_TRUE(rs.ok()) << rs.status().message();
      // If the query fails, the table and its columns stay in the snapshot and only its indexes
      // are left out.
      if (!rs.ok()) continue;
      for (const auto& row : rs->rows) {
        metastore::MetaIndex ix;
        ix.index_name = sql::AsText(row[0]);
        // Column names are stored as JSON text: ["a","b"] yields two names in that order. Text
        // that is not a JSON list leaves the index with no columns and raises no failure here.
        auto cols = json::Parse(sql::AsText(row[1]));
        if (cols.ok() && cols->is_array()) {
          for (const auto& v : cols->get_array()) ix.column_names.emplace_back(v.get_string());
        }
        ix.is_unique = sql::AsBool(row[2]);
        s.indexes[key].push_back(ix);
      }
    }
    return s;
  }

  std::unique_ptr<metastore::AuditLogRepo> audit_;
  std::unique_ptr<metastore::LinkDefRepo> links_;
  std::unique_ptr<metastore::TablePermissionRepo> perms_;
  std::unique_ptr<metastore::GroupTablePermissionRepo> group_perms_;
  std::unique_ptr<metastore::UserRepo> users_;
  metastore::User admin_;
  metastore::User viewer_;
  // Declared after the repositories, so the handlers are destroyed before them.
  std::unique_ptr<DataSourceHandler> handler_;
  std::unique_ptr<SqlEditorHandler> sql_editor_;
  std::unique_ptr<SqlImportHandler> sql_import_;
  std::unique_ptr<CsvImportHandler> csv_import_;
  std::unique_ptr<SQLiteFileHandler> sqlite_files_;

 private:
  // The unnamed argument only carries a type for overload choice. Each overload dereferences its
  // handler, so MakeHandlers must have run first.
  DataSourceHandler& Of(DataSourceHandler*) { return *handler_; }
  SqlEditorHandler& Of(SqlEditorHandler*) { return *sql_editor_; }
  SqlImportHandler& Of(SqlImportHandler*) { return *sql_import_; }
  CsvImportHandler& Of(CsvImportHandler*) { return *csv_import_; }
  SQLiteFileHandler& Of(SQLiteFileHandler*) { return *sqlite_files_; }
};

}  // namespace oxvane::handlers::datasource_testing
